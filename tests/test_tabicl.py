"""TabICL end to end through the model on the project's anofox_tabfm build: prediction and its output, ensembles,
scoring, forecasting, autocomplete, explanation, quantiles and fine-tuning, on data with a planted signal."""
import math

import numpy as np
import pandas as pd
import pytest

from dovra_duckdb import Float, Integer, Model, String
from dovra_duckdb.reasoners.predictive.predictive_autocomplete import TabICLAutocomplete
from dovra_duckdb.reasoners.predictive.predictive_forecast import TabICLForecaster
from dovra_duckdb.reasoners.predictive.predictive_tabicl import (
    TabICL, _binary_auroc, _check_context_rows_guard, _combine_window_results, _decode_labeled_powerset,
    _encode_labeled_powerset, _tabicl_rowid_select,
)
from dovra_duckdb.reasoners.predictive.predictive_tabicl_explain import TabICLExplainer
from dovra_duckdb.reasoners.predictive.predictive_tabicl_finetune import TabICLFineTuner
from dovra_duckdb.reasoners.predictive.predictive_tabicl_quantiles import (
    TabICLQuantiles, _check_features_are_numeric, _compute_train_fill_stats, _extract_xy,
)
from lumo_support import ONNX_MODEL_STUB


def _customers(n=80, labelled=50, seed=0, target="churned"):
    """Customers whose churn (or value) is decided by spend alone; noise is unrelated. Rows past `labelled` carry no
    label. The model holds one target column, so the other target never leaks in as a feature."""
    m = Model()
    C = m.Concept("Customer", identify_by={"cid": Integer})
    C.spend = m.Property(f"{C} has {Float:spend}")
    C.noise = m.Property(f"{C} has {Float:noise}")
    if target == "churned":
        C.churned = m.Property(f"{C} has {String:churned}")
    else:
        C.value = m.Property(f"{C} has {Float:value}")
    rng = np.random.default_rng(seed)
    truth = {}
    rows = []
    for i in range(1, n + 1):
        spend = float(rng.uniform(0, 100))
        label = "yes" if spend > 50 else "no"
        value = 3.0 * spend + float(rng.normal(0, 1))
        truth[i] = (label, value)
        shown = i <= labelled
        cell = (repr(label) if target == "churned" else str(value)) if shown else "NULL"
        rows.append(f"({i}, {spend}, {float(rng.normal())}, {cell})")
    m.con.execute(f"INSERT INTO customer (cid, spend, noise, {target}) VALUES " + ", ".join(rows))
    return m, C, truth


@pytest.fixture()
def shop():
    return _customers()


@pytest.fixture()
def prices():
    return _customers(target="value")


def _pred_table(m, est):
    return m.con.execute(f'SELECT * FROM "lumo_tabicl_pred_{est.tabicl_name}"').df()


@pytest.mark.parametrize("kwargs, message", [
    (dict(task_type="Classification"), "TabICL task_type must be 'classification' or 'regression', got 'Classification'"),
    (dict(task_type="x", tabfm_model="tabfm-v1"), "task_type must be"),
    (dict(tabfm_model="tabfm-v1"), "['tabicl-v2'], got 'tabfm-v1'"),
    (dict(multi_label=True, task_type="regression"), "multi_label=True requires task_type='classification'"),
    (dict(label_history=object()), "TabICL: label_history requires cutoff_col to also be set."),
    (dict(eval_metric="rmse"), "is a regression metric"),
    (dict(seed="7'; DROP"), "seed must be an integer"),
])
def test_settings_are_checked_in_order(shop, kwargs, message):
    m, C, _ = shop
    with pytest.raises(ValueError) as err:
        TabICL(m, train=m.select(C.cid, C.churned), **kwargs)
    assert message in str(err.value)
    ok = TabICL(m, multi_label=True, cutoff_col="t")
    assert ok.eval_metric is None and ok.tabicl_name == "tabicl_" + str(id(ok)) and not ok._ext_loaded


def test_guard_row_id_and_powerset():
    _check_context_rows_guard(50000, None)
    _check_context_rows_guard(1000000, 100)
    _check_context_rows_guard(1000000, 0)
    with pytest.raises(ValueError, match="50001 labeled training rows with context_rows unset"):
        _check_context_rows_guard(50001, None)
    assert _tabicl_rowid_select('t."id"') == 'ROW_NUMBER() OVER (ORDER BY hash(t."id")) AS "__tabicl_rowid"'
    assert _encode_labeled_powerset(["tech", "sports"]) == "sports|tech" == _encode_labeled_powerset(
        np.array(["sports", "tech"]))
    assert _encode_labeled_powerset([3, 10]) == "10|3"
    assert _encode_labeled_powerset("sports") == "sports"  # one label, not its characters
    assert [_encode_labeled_powerset(v) for v in (None, float("nan"), [])] == ["", "", ""]
    assert _decode_labeled_powerset("sports|tech") == ["sports", "tech"] and _decode_labeled_powerset("") == []


def test_classification_predicts_the_planted_signal(shop, capsys):
    m, C, truth = shop
    est = TabICL(m, train=m.select(C.cid, C.churned))
    rel = est.predict()
    assert "LOADED ANOFOX_TABFM FROM: " in capsys.readouterr().out
    table = _pred_table(m, est)
    assert list(table.columns[:5]) == ["id", "probs", "predicted_value", "predicted_labels", "predicted_label"]
    assert len(table) == 80 and set(table["predicted_label"]) == {"yes", "no"}
    unlabelled = table[table["id"].astype(int) > 50]
    hits = [truth[int(i)][0] == p for i, p in zip(unlabelled["id"], unlabelled["predicted_label"])]
    assert np.mean(hits) >= 0.75  # a shuffled label or a wrong join scores about 0.5
    # probs is the probability of the greatest label, "yes", and agrees with the predicted label.
    assert ((table["probs"] > 0.5) == (table["predicted_label"] == "yes")).all()
    mirrored = dict(m.con.execute("SELECT CAST(cid AS VARCHAR), predictions_probs FROM customer").fetchall())
    assert mirrored == dict(zip(table["id"], table["probs"]))
    read = m.where(rel.probs >= 0).select(rel.predicted_label, rel.probs).to_df()
    assert len(read) == 80 and rel.name == "predictions"
    # A domain keeps only its keys; keys compare by text, so "7" matches the integer key 7.
    est.predict(domain=m.select(C.cid).where(C.cid <= 3))
    assert sorted(_pred_table(m, est)["id"]) == ["1", "2", "3"]
    # The predictions mirrored onto the root table by the first run are not features of the second.
    data_cols = [r[0] for r in m.con.execute(f'DESCRIBE "lumo_tabicl_data_{est.tabicl_name}"').fetchall()]
    assert "predictions_probs" in [r[0] for r in m.con.execute("DESCRIBE customer").fetchall()]
    assert data_cols == ["cid", "spend", "noise", "__tabicl_rowid", "churned"]
    with pytest.raises(ValueError, match="context_rows must be an integer"):
        est.predict(context_rows="1'} --")


def test_regression_and_the_labelled_row_guard(prices):
    m, C, truth = prices
    est = TabICL(m, train=m.select(C.cid, C.value), task_type="regression")
    est.predict(context_rows=40)
    table = _pred_table(m, est)
    assert (table["probs"] == 1.0).all() and (table["predicted_label"] == "").all()
    got = {int(i): v for i, v in zip(table["id"], table["predicted_value"])}
    unl = [c for c in got if c > 50]
    assert np.corrcoef([got[c] for c in unl], [truth[c][1] for c in unl])[0, 1] > 0.95
    m.con.execute("UPDATE customer SET value = NULL")
    with pytest.raises(ValueError, match="TabICL: 'value' has no non-NULL \\(labeled\\) rows to train on"):
        TabICL(m, train=m.select(C.cid, C.value), task_type="regression").predict()
    with pytest.raises(ValueError, match="must select \\(id, target\\) columns|could not resolve a target"):
        TabICL(m, train=m.select(C.cid)).predict()


def test_multi_label_runs_as_powerset_classes():
    m = Model()
    A = m.Concept("Article", identify_by={"aid": Integer})
    A.length = m.Property(f"{A} has {Float:length}")
    A.tags = m.Property(f"{A} has {String:tags}")
    m.con.execute("INSERT INTO article (aid, length) SELECT i, i FROM range(1, 41) t(i)")
    est = TabICL(m, train=m.select(A.aid, A.tags), multi_label=True)
    # The labels arrive as lists through a registered frame read by the training relation's own columns.
    labels = pd.DataFrame({"aid": range(1, 31), "tags": [["tech", "sports"] if i <= 15 else ["news"]
                                                          for i in range(1, 31)]})
    est._resolve_predict_inputs()
    pk, feats = est._build_data_view(A, "tags", TabICL._encoded(labels), "lumo_tabicl_data_" + est.tabicl_name)
    result = est._run_tabfm("lumo_tabicl_data_" + est.tabicl_name, pk, "tags", feats)
    late = result[result["aid"] > 30]
    assert set(late["yhat"]) == {"news"} and set(result[result["aid"] <= 10]["yhat"]) == {"sports|tech"}


def test_ensembles_weights_and_combination(shop):
    m, C, truth = shop
    val = m.select(C.cid, C.churned).where(C.cid <= 20)
    est = TabICL(m, train=m.select(C.cid, C.churned), validation=val)
    for mode in ("independent", "disjoint"):
        for combiner in ("mean", "val_performance_weighting", "ensemble_selection"):
            est.predict_ensemble(coverage_members=3, coverage_mode=mode, combiner=combiner)
            table = _pred_table(m, est)
            unl = table[table["id"].astype(int) > 50]
            assert np.mean([truth[int(i)][0] == p for i, p in zip(unl["id"], unl["predicted_label"])]) >= 0.8
    windows = est._make_coverage_windows(pd.DataFrame({"k": range(10), "y": range(10)}), 3, "disjoint", None)
    assert [len(w) for w in windows] == [4, 3, 3]
    assert sorted(pd.concat(windows)["k"]) == list(range(10))
    cut = est._make_coverage_windows(pd.DataFrame({"k": range(10), "y": range(10)}), 3, "disjoint", 3)
    assert [len(w) for w in cut] == [3, 3, 3]
    indep = est._make_coverage_windows(pd.DataFrame({"k": range(10), "y": range(10)}), 3, "independent", None)
    assert [len(w) for w in indep] == [3, 3, 3]
    for kwargs, message in [
        (dict(coverage_mode="x", combiner="y"), "coverage_mode must be one of ['disjoint', 'independent'], got 'x'"),
        (dict(combiner="y"), "combiner must be one of ['ensemble_selection', 'mean', 'val_performance_weighting']"),
        (dict(coverage_members=0), "coverage_members must be >= 1, got 0"),
        (dict(coverage_members=99, coverage_mode="disjoint"), "coverage_members (99) must be <= the number of "
                                                              "labeled training rows (50)"),
    ]:
        with pytest.raises(ValueError) as err:
            est.predict_ensemble(**kwargs)
        assert message in str(err.value)
    with pytest.raises(ValueError, match="requires self.val_rel"):
        TabICL(m, train=m.select(C.cid, C.churned)).predict_ensemble(combiner="ensemble_selection",
                                                                      coverage_members=0)


def test_weighting_rules():
    est = TabICL(Model(), task_type="classification")
    w = pd.DataFrame({"k": [1, 2, 3, 4, 5]})
    val = pd.DataFrame({"id": ["1", "2", "3", "4", "5"], "y": ["a"] * 5})
    good = w.assign(yhat=["a", "a", "a", "a", "b"], yhat_score=1.0, proba=None)
    bad = w.assign(yhat=["a", "a", "a", "b", "b"], yhat_score=1.0, proba=None)
    weights = est._determine_ensemble_weights([good, bad], "val_performance_weighting", val, "k")
    assert weights == pytest.approx([0.200001 / 0.200002, 0.000001 / 0.200002])
    assert est._determine_ensemble_weights([good, good], "ensemble_selection", val, "k") == [1.0, 0.0]
    assert est._determine_ensemble_weights([good], "ensemble_selection", val, "k") == [1.0]
    with pytest.raises(ValueError, match="scored -inf against validation"):
        est._determine_ensemble_weights([good.assign(k=[9] * 5)], "val_performance_weighting", val, "k")


def test_combine_window_results():
    a = pd.DataFrame({"k": [1, 2], "yhat": ["A", "x"], "yhat_score": [0.6, 0.5],
                      "proba": [{"A": 0.6, "B": 0.4}, None]})
    b = pd.DataFrame({"k": [2, 1, 3], "yhat": ["y", "B", "B"], "yhat_score": [0.5, 0.6, 0.6],
                      "proba": [None, {"B": 0.6, "A": 0.4}, {"B": 1.0}]})
    out = _combine_window_results([a, b], [0.5, 0.5], "k", "classification")
    assert list(out.columns) == ["k", "yhat", "yhat_score", "proba"] and list(out["k"]) == [1, 2]
    assert out.loc[0, "yhat"] == "A" and out.loc[0, "yhat_score"] == pytest.approx(0.5)
    assert out.loc[1, "yhat"] == "x" and out.loc[1, "proba"] == {}  # the vote fallback, window 0 wins the tie
    reg = _combine_window_results([a.assign(yhat=[1.0, 2.0]), b.assign(yhat=[4.0, 3.0, 0.0])], [0.25, 0.75], "k",
                                  "regression")
    assert list(reg["yhat"]) == [2.5, 3.5] and reg["yhat_score"].isna().all()


@pytest.mark.parametrize("actual, scores, expected", [
    ([False, True, False, True], [0.1, 0.4, 0.5, 0.8], 0.75),
    ([True, False, False, True], [0.5, 0.5, 0.2, 0.9], 0.875),
    ([True, False], [0.5, 0.5], 0.5),
    ([True, False], [0.9, 0.1], 1.0),
])
def test_binary_auroc(actual, scores, expected):
    assert _binary_auroc(actual, scores) == pytest.approx(expected)
    assert math.isnan(_binary_auroc([True, True], [0.1, 0.2]))


def test_score_and_tune(shop):
    m, C, _ = shop
    # The validation rows are also training rows: each is predicted from the other labelled rows, not its own label.
    est = TabICL(m, train=m.select(C.cid, C.churned), validation=m.select(C.cid, C.churned).where(C.cid <= 25),
                 eval_metric="accuracy")
    scores = est.score()
    assert list(scores) == ["accuracy", "n", "auroc", "eval_metric", "eval_score"] and scores["n"] == 25
    # 25 rows predicted from the 25 other labelled ones (the boundary at spend 50 is learnt from those alone).
    assert scores["accuracy"] >= 0.8 and scores["auroc"] >= 0.9 and est.eval_score == scores["eval_score"]
    # score() leaves the prediction table as predict() would, apart from the held-out rows' context.
    assert len(_pred_table(m, est)) == 80
    tuned = est.tune([10, 40])
    assert tuned["best_context_rows"] in (10, 40) and list(tuned["results"]) == [10, 40]
    with pytest.raises(ValueError, match="TabICL.score\\(\\): no validation relation given"):
        TabICL(m, train=m.select(C.cid, C.churned)).score()
    with pytest.raises(ValueError, match="TabICL.tune\\(\\): self.val_rel must be set"):
        TabICL(m, train=m.select(C.cid, C.churned)).tune()
    m, C, _ = _customers(target="value")
    reg = TabICL(m, train=m.select(C.cid, C.value), task_type="regression",
                 validation=m.select(C.cid, C.value).where(C.cid <= 25))
    assert list(reg.score()) == ["rmse", "mae", "r2", "n"] and reg.score()["r2"] > 0.9


@pytest.mark.parametrize("validation", ["overlapping", "disjoint"])
def test_score_of_a_model_that_learnt_nothing_is_chance(validation):
    """Labels that are pure noise: a row predicted from its own label would score 1.0. Whether the validation
    rows are training rows or not, the score is that of guessing."""
    m = Model()
    C = m.Concept("Customer", identify_by={"cid": Integer})
    C.spend = m.Property(f"{C} has {Float:spend}")
    C.churned = m.Property(f"{C} has {String:churned}")
    rng = np.random.default_rng(4)
    m.con.executemany("INSERT INTO customer VALUES (?, ?, ?)",
                      [(i, float(rng.uniform(0, 100)), str(rng.choice(["yes", "no"]))) for i in range(1, 401)])
    train = m.select(C.cid, C.churned) if validation == "overlapping" else m.select(C.cid, C.churned).where(C.cid > 200)
    est = TabICL(m, train=train, validation=m.select(C.cid, C.churned).where(C.cid <= 200))
    scores = est.score(context_rows=200)
    assert scores["n"] == 200 and 0.35 < scores["accuracy"] < 0.65 and 0.35 < scores["auroc"] < 0.65


def _sales_model():
    """Two series at different levels with a weekly pattern; the item column tells them apart."""
    m = Model()
    rows = []
    for item, base in (("a", 10.0), ("b", 100.0)):
        for d in range(60):
            rows.append((item, pd.Timestamp("2024-01-01") + pd.Timedelta(days=d), base + (d % 7), d * 0.1))
    frame = pd.DataFrame(rows, columns=["item", "day", "sales", "price"])
    m.con.register("sales_src", frame)
    m.con.execute("CREATE TABLE sales AS SELECT item, CAST(day AS DATE) AS day, sales, price FROM sales_src")
    m.con.unregister("sales_src")
    return m


def test_forecast_recurses_per_series():
    m = _sales_model()
    fc = TabICLForecaster(m, "sales", "sales", "day", item_id_col="item", covariate_cols=["price"])
    assert fc._feature_columns()[:6] == ["item_id", "time_col_year", "time_col_month", "time_col_dow",
                                         "target_lag_1", "price_lag_1"]
    out = fc.forecast(3)
    assert list(out.columns) == ["item_id", "time_col", "predicted_value", "step"]
    assert list(out["step"]) == [1, 1, 2, 2, 3, 3]
    for item, base in (("a", 10.0), ("b", 100.0)):
        mine = out[out["item_id"] == item].sort_values("step")
        assert list(pd.to_datetime(mine["time_col"]).dt.day) == [1, 2, 3]  # the 61st..63rd day: Mar 1..3
        assert (abs(mine["predicted_value"] - base - 3) < 5).all()
    working = m.con.execute(f'SELECT COUNT(*) FROM "lumo_{fc._name}_working"').fetchone()[0]
    assert working == 126
    with pytest.raises(ValueError, match="prediction_length must be >= 1, got 0"):
        fc.forecast(0)
    with pytest.raises(ValueError, match=r"freq must be one of \['D', 'H', 'M', 'Q', 'W', 'Y'\], got 'd'"):
        TabICLForecaster(m, "sales", "sales", "day", freq="d")
    with pytest.raises(ValueError, match=r"cannot use reserved names \['__tabicl_rowid', 'target_col'\]"):
        TabICLForecaster(m, "sales", "sales", "day", covariate_cols=["target_col", "__tabicl_rowid"])
    single = TabICLForecaster(m, "sales", "sales", "day", freq="M").forecast(1)
    assert list(single["item_id"]) == ["__single_series__"]



@pytest.mark.parametrize("sales, kept, error", [
    ("10.0 + d % 7", ("_working", "_step", "_step_train", "_step_test"), None),
    # No known target: the call fails at the regressor, after the working table and the step view are made.
    ("NULL", ("_working", "_step", "_step_train"), "has no non-NULL"),
])
def test_forecast_leaves_in_the_file_its_named_objects_alone(tmp_path, sales, kept, error):
    """The working table and the step views stay, named after the forecaster, whether the call returns or fails;
    nothing else of the call reaches the database file."""
    m = Model(db_path=str(tmp_path / "fc.db"))
    m.con.execute("CREATE TABLE sales AS SELECT DATE '2024-01-01' + CAST(d AS INTEGER) AS day, CAST(" + sales
                  + " AS DOUBLE) AS sales FROM range(30) t(d)")

    def stored():
        return set(m.con.execute(
            "SELECT table_name FROM duckdb_tables() WHERE NOT temporary UNION ALL "
            "SELECT view_name FROM duckdb_views() WHERE NOT temporary AND NOT internal").fetchall())

    before = stored()
    fc = TabICLForecaster(m, "sales", "sales", "day")
    if error is None:
        assert len(fc.forecast(2)) == 2
    else:
        with pytest.raises(ValueError, match=error):
            fc.forecast(2)
    assert stored() - before == {("lumo_" + fc._name + suffix,) for suffix in kept}
    assert before <= stored()


def test_autocomplete_fills_the_blanks():
    m = Model()
    m.con.execute("CREATE TABLE parts (id INTEGER, weight DOUBLE, colour VARCHAR, size VARCHAR)")
    m.con.execute("INSERT INTO parts SELECT i, i * 1.0, CASE WHEN i % 2 = 0 THEN 'red' ELSE 'blue' END, "
                  "CASE WHEN i > 30 THEN NULL WHEN i > 15 THEN 'big' ELSE 'small' END FROM range(1, 41) t(i)")
    ac = TabICLAutocomplete(m, "parts", "size", "id")
    dry = ac.autocomplete(write_back=False)
    assert list(dry.columns) == ["id", "predicted_label", "confidence"] and len(dry) == 10
    assert set(dry["predicted_label"]) == {"big"}
    assert m.con.execute("SELECT COUNT(*) FROM parts WHERE size IS NULL").fetchone()[0] == 10
    ac.autocomplete()
    assert m.con.execute("SELECT COUNT(*) FROM parts WHERE size IS NULL").fetchone()[0] == 0
    assert ac.autocomplete().empty
    assert [r[0] for r in m.con.execute(f'DESCRIBE "{ac._working_view()}"').fetchall()] == [
        "id", "size", "weight", "colour", "__tabicl_rowid"]
    with pytest.raises(ValueError, match=r"feature_cols cannot include id_col/target_col \(\['id'\]\)"):
        TabICLAutocomplete(m, "parts", "size", "id", feature_cols=["id"]).autocomplete()
    m.con.execute("UPDATE parts SET weight = NULL WHERE id > 35")
    reg = TabICLAutocomplete(m, "parts", "weight", "id", task_type="regression", feature_cols=["size"])
    assert list(reg.autocomplete().columns) == ["id", "predicted_value"]


def test_explain_features_and_context(shop):
    m, C, _ = shop
    explainer = TabICLExplainer(m, train=m.select(C.cid, C.churned))
    feat = explainer.explain_features(domain=m.select(C.cid).where(C.cid > 50))
    table = m.con.execute(f'SELECT * FROM "{feat.table_name}"').df()
    assert list(table.columns[:3]) == ["id", "feature", "importance"] and (table["importance"] >= 0).all()
    assert set(table["id"].astype(int)) == set(range(51, 81))
    means = table.groupby("feature")["importance"].mean()
    assert means["spend"] > 2 * means["noise"]
    assert feat.table_name.endswith("_1") and "TabICLExplainFeature_" in feat._concept_name
    ctx = explainer.explain_context(domain=m.select(C.cid).where(C.cid == 60), max_context_rows=5)
    rows = m.con.execute(f'SELECT * FROM "{ctx.table_name}"').df()
    assert list(rows.columns[:3]) == ["query_id", "context_id", "weight"] and len(rows) == 5
    assert set(rows["query_id"]) == {"60"} and ctx.table_name.endswith("_2")
    with pytest.raises(ValueError, match="only 1 labeled row is available"):
        explainer.explain_context(max_context_rows=1)
    with pytest.raises(ValueError, match="no rows matched `domain` to explain"):
        explainer.explain_features(sample_size=0)
    with pytest.raises(ValueError, match="method must be 'perturbation' or 'shap', got 'lime'"):
        explainer.explain_features(method="lime")
    with pytest.raises(ValueError, match=r"handle_missing must be one of \['error', 'indicator', 'mean'\]"):
        TabICLExplainer(m, handle_missing="median")


def test_optional_tabicl_package_roads(prices, tmp_path):
    m, C, _ = prices
    try:
        import tabicl  # noqa: F401
        pytest.skip("the tabicl package is installed here")
    except ImportError:
        pass
    with pytest.raises(RuntimeError, match="the `tabicl` package with its `shap` extra is required") as err:
        TabICLExplainer(m, train=m.select(C.cid, C.value), task_type="regression").explain_features(method="shap")
    assert isinstance(err.value.__cause__, ImportError)
    tuner = TabICLFineTuner(m, train=m.select(C.cid, C.value))
    for missing in (None, ""):
        with pytest.raises(ValueError, match="output_dir is required"):
            tuner.finetune(missing)
    with pytest.raises(RuntimeError, match="the `tabicl` package with its `finetune` extra is required"):
        tuner.finetune(tmp_path)
    with pytest.raises(ValueError, match=r"got 'median'\.$"):
        TabICLFineTuner(m, handle_missing="median")


def test_quantiles_through_lumo(prices, tmp_path):
    m, C, truth = prices
    model_file = tmp_path / "q.onnx"
    model_file.write_bytes(ONNX_MODEL_STUB)
    with pytest.raises(RuntimeError, match="TabICLQuantiles: no ONNX model found at '"):
        TabICLQuantiles(m, train=m.select(C.cid, C.value), onnx_model_path=str(tmp_path / "none")).predict()
    qr = TabICLQuantiles(m, train=m.select(C.cid, C.value), onnx_model_path=str(model_file), handle_missing="mean")
    out = qr.predict()
    assert list(out.columns) == ["cid", "predicted_value", "quantiles"] and sorted(out["cid"]) == list(range(51, 81))
    for cid, mean, qs in zip(out["cid"], out["predicted_value"], out["quantiles"]):
        assert len(qs) == 999 and all(a <= b for a, b in zip(qs, qs[1:]))
        assert mean == pytest.approx(np.mean(qs)) and qs[0] - 35 <= truth[cid][1] <= qs[-1] + 35
    assert qr.predict(domain=m.select(C.cid).where(C.cid <= 10)).empty
    assert list(qr.predict(domain=m.select(C.cid).where(C.cid == 77))["cid"]) == [77]
    with pytest.raises(ValueError, match=r"handle_missing must be one of \['error', 'indicator', 'mean'\], got 'x'\."):
        TabICLQuantiles(m, handle_missing="x")


def test_numeric_feature_helpers():
    m = Model()
    m.con.execute("CREATE TABLE v AS SELECT * FROM (VALUES (1, 1.0, NULL::DOUBLE, 'x', 10.0), (2, 3.0, 2.0, 'y', NULL),"
                  " (3, NULL, NULL, 'z', 30.0)) t(id, a, b, c, target)")
    _check_features_are_numeric(m.con, "v", ["a", "b"], "T")
    with pytest.raises(ValueError, match=r"T: non-numeric feature column\(s\) \[\('c', 'VARCHAR'\), \('nope', '\?'\)\]"):
        _check_features_are_numeric(m.con, "v", ["a", "c", "nope"], "T")
    means, nulls = _compute_train_fill_stats(m.con, "v", "target", ["a", "b"])
    assert means == {"a": 1.0, "b": 0.0} and nulls == {"a", "b"}
    full = pd.DataFrame({"id": ["1", "2"], "a": [1.0, 3.0]})
    x, y = _extract_xy(full, pd.DataFrame({"k": [2, 1], "t": ["q", "p"]}), "id", ["a"])
    assert x.tolist() == [[3.0], [1.0]] and list(y) == ["q", "p"]
    with pytest.raises(ValueError, match="had no matching feature row"):
        _extract_xy(full, pd.DataFrame({"k": [9], "t": [1]}), "id", ["a"], caller_name="X")


@pytest.mark.parametrize("args, message", [
    ("'/nonexistent/model', 'SELECT 1 AS id', 'SELECT 1'", "no model file or directory"),
    ("'{dir}', 'SELECT 1 AS id; DROP TABLE t', 'SELECT 1'", "expected exactly one SELECT statement"),
    ("'{dir}', 'DELETE FROM t', 'SELECT 1'", "expected a SELECT statement"),
    ("'{dir}', 'SELECT 1 AS id, ''a'' AS f', 'SELECT 1.0'", "is not numeric"),
    ("'{dir}', 'SELECT 1 AS id', 'SELECT 1.0 WHERE false'", "no labelled context rows"),
    ("'{dir}', 'SELECT 1 AS id', 'SELECT 1.0, 2.0'", "exactly one column"),
])
def test_quantile_function_refuses_misuse(tmp_path, args, message):
    m = Model()
    with pytest.raises(Exception) as err:
        m.con.execute("SELECT * FROM lumo_onnx_quantile_regress(" + args.format(dir=tmp_path) + ")").fetchall()
    assert str(err.value).count("lumo: ") >= 1 and message in str(err.value)


@pytest.mark.parametrize("frame, multi_label, expected", [
    # A key listed again with the same label, or with a missing one beside a known one, is one labelled row.
    ({"k": [1, 2, 1, 3, 3], "y": ["a", "b", "a", None, "c"]}, False, {"k": [1, 2, 3], "y": ["a", "b", "c"]}),
    ({"k": [1, "1", 2], "y": [0.5, 0.5, float("nan")]}, False, {"k": [1, 2], "y": [0.5, float("nan")]}),
    # As label sets, a key's rows are gathered into one set.
    ({"k": [1, 2, 1, 1], "y": ["x", "y", "z", ["x", "w"]]}, True, {"k": [1, 2], "y": [["x", "z", "w"], ["y"]]}),
    ({"k": [1, 2], "y": ["x", None]}, True, {"k": [1, 2], "y": ["x", None]}),
])
def test_one_label_per_key(frame, multi_label, expected):
    from dovra_duckdb.reasoners.predictive.predictive_data import one_label_per_key

    result = one_label_per_key(pd.DataFrame(frame), "who", multi_label)
    pd.testing.assert_frame_equal(result, pd.DataFrame(expected), check_dtype=False)


def test_several_labels_for_one_key_are_one_row_or_refused():
    # Labels read from review rows: a customer may have several reviews, with the same verdict or different ones.
    m, C, truth = _customers(n=40, labelled=0)
    R = m.Concept("Review", identify_by={"rid": Integer})
    R.customer = m.Property(f"{R} about {C:customer}")
    R.verdict = m.Property(f"{R} has {String:verdict}")
    rows = [(i, i, truth[i][0]) for i in range(1, 31)] + [(100 + i, i, truth[i][0]) for i in range(1, 11)]
    m.con.executemany("INSERT INTO review VALUES (?, ?, ?)", rows)
    train = m.select(C.cid, R.verdict).where(R.customer == C)
    assert len(train.to_df()) > 30  # the relation itself lists ten customers twice
    est = TabICL(m, train=train)
    est.predict()
    table = _pred_table(m, est)
    assert sorted(table["id"].astype(int)) == list(range(1, 41))
    labels = m.con.execute(f'SELECT * FROM "lumo_tabicl_labels_{est.tabicl_name}"').fetchall()
    assert sorted(labels) == [(i, truth[i][0]) for i in range(1, 31)]
    m.con.execute("UPDATE review SET verdict = 'unsure' WHERE rid = 101")
    with pytest.raises(ValueError, match=r"TabICL: `train`: the key 1 has more than one label \('(yes|no)', 'unsure'\)"):
        TabICL(m, train=train).predict()


# -- NaN and infinite labels: missing on every road, as NULL is -----------------------------------------------------

def _tabfm_direct(m, function):
    from dovra_duckdb.model_connection import load_anofox_tabfm_extension

    assert load_anofox_tabfm_extension(m)
    m.con.execute('CREATE VIEW ctx AS SELECT id AS "__tabicl_rowid", x, v FROM parts WHERE v IS NOT NULL')
    m.con.execute('CREATE VIEW ask AS SELECT id AS "__tabicl_rowid", x FROM parts WHERE id > 35')
    rows = m.con.execute(f"""SELECT "__tabicl_rowid", yhat FROM {function}('ctx', 'v', test := 'ask',
        model := 'tabicl-v2', features := ['x', '__tabicl_rowid'], opts := MAP {{}}) ORDER BY 1""").fetchall()
    return [(r, float(y) if function == "tabfm_regress" else str(y)) for r, y in rows]


def _roads():
    def autocomplete(m):
        out = TabICLAutocomplete(m, "parts", "v", "id", task_type="regression").autocomplete(write_back=False)
        return sorted(out.itertuples(index=False, name=None))

    def autocomplete_written(m):
        TabICLAutocomplete(m, "parts", "v", "id", task_type="regression").autocomplete()
        return m.con.execute("SELECT id, v FROM parts ORDER BY id").fetchall()

    def forecast(m):
        m.con.execute("CREATE TABLE series AS SELECT DATE '2024-01-01' + INTERVAL (id) DAY AS day, v FROM parts "
                      "WHERE id <= 30")
        m.con.execute("UPDATE series SET v = (SELECT v FROM parts WHERE id = 7) WHERE day = "
                      "(SELECT max(day) FROM series)")
        out = TabICLForecaster(m, "series", "v", "day", lags=[1, 2], rolling_windows=[3]).forecast(3)
        return list(out["predicted_value"])

    def tabicl(m):
        P = m.Concept("Part", table_name="parts", identify_by={"id": Integer})
        P.x = m.Property(f"{P} has {Float:x}")
        P.v = m.Property(f"{P} has {Float:v}")
        est = TabICL(m, train=m.select(P.id, P.v), task_type="regression")
        est.predict()
        return sorted(m.con.execute(f'SELECT id, predicted_value FROM "lumo_tabicl_pred_{est.tabicl_name}"')
                      .fetchall())

    return {"autocomplete": autocomplete, "autocomplete written back": autocomplete_written, "forecast": forecast,
            "tabfm_regress": lambda m: _tabfm_direct(m, "tabfm_regress"),
            "tabfm_classify": lambda m: _tabfm_direct(m, "tabfm_classify"), "TabICL": tabicl}


@pytest.mark.parametrize("road", list(_roads()))
@pytest.mark.parametrize("bad", ["nan", "inf"])
def test_a_non_finite_label_is_missing_on_every_road(road, bad):
    """40 parts whose value v is 3x (ids 31..35 unlabelled); part 7's v is NaN (or infinite). Every road answers as
    it does when that label is NULL: no prediction is NaN, and a written-back cell is a number."""
    answers = []
    for label in (bad, None):
        m = Model()
        m.con.execute("CREATE TABLE parts (id INTEGER, x DOUBLE, v DOUBLE)")
        m.con.execute("INSERT INTO parts SELECT i, i, CASE WHEN i BETWEEN 31 AND 35 THEN NULL ELSE 3.0 * i END "
                      "FROM range(1, 41) t(i)")
        m.con.execute("UPDATE parts SET v = CAST(? AS DOUBLE) WHERE id = 7", (label,))
        answers.append(_roads()[road](m))
    with_bad, with_null = answers
    if road == "tabfm_classify":
        assert not {y for _, y in with_bad} & {"nan", "inf"}
    else:
        numbers = [v for row in with_bad for v in (row if isinstance(row, tuple) else (row,)) if isinstance(v, float)]
        assert numbers and all(math.isfinite(v) for v in numbers)
    # Autocomplete fills the NaN cell as it fills a NULL one.
    assert with_bad == with_null


def test_the_systems_own_output_never_becomes_a_feature(shop):
    """Explanations (their context rows carry the labels), a solver's variable and constraint concepts and
    prediction companions all hold keys of the root: none of them is rolled up into a later run's features."""
    from dovra_duckdb import sum as dsum
    from dovra_duckdb.reasoners.predictive.predictive_flatten import create_flatten_view
    from dovra_duckdb.reasoners.prescriptive import Problem

    m, C, _ = shop
    C.budget = m.Property(f"{C} has {Float:budget}")

    def features():
        # (The predictions mirrored onto the root's own table are left out of the data view: checked below.)
        create_flatten_view(m, C, "probe_flat")
        return [row[0] for row in m.con.execute('DESCRIBE "probe_flat"').fetchall()
                if not row[0].startswith("predictions_")]

    before = features()
    explainer = TabICLExplainer(m, train=m.select(C.cid, C.churned))
    explainer.explain_features(domain=m.select(C.cid).where(C.cid > 70))
    explainer.explain_context(domain=m.select(C.cid).where(C.cid == 75), max_context_rows=5)
    explainer.explain_features(domain=m.select(C.cid).where(C.cid > 75))
    TabICL(m, train=m.select(C.cid, C.churned)).predict()
    p = Problem(m)
    p.solve_for(C.budget, lower=0, upper=1)
    p.satisfy(dsum(C.budget) <= 3)
    p.satisfy(C.budget <= 1, keyed_by={"customer": C})
    p.maximize(dsum(C.spend * C.budget))
    p.solve()
    after = features()
    assert after == before and not [c for c in after if "row" in c or "importance" in c or "reduced" in c]
    est = TabICL(m, train=m.select(C.cid, C.churned))
    root, target, train_df = est._resolve_predict_inputs()
    _, feature_cols = est._build_data_view(root, target, train_df, "probe_data")
    assert sorted(feature_cols) == ["budget", "noise", "spend"]


@pytest.mark.parametrize("root_table, child_table", [("p", "pred"), ("t", "src"), ("dst", "root"), ("flat", "lbl")])
def test_tables_named_like_generated_aliases(root_table, child_table):
    """Root and child tables named like the aliases of the SQL the estimator writes: two predictions in a row
    (the second updates the columns the first added) read and write the right tables."""
    m = Model()
    C = m.Concept("Customer", identify_by={"cid": Integer}, table_name=root_table)
    C.spend = m.Property(f"{C} has {Float:spend}")
    C.churned = m.Property(f"{C} has {Integer:churned}")
    O = m.Concept("Order", identify_by={"oid": Integer}, table_name=child_table)
    O.customer = m.Property(f"{O} placed by {C:customer}")
    O.amount = m.Property(f"{O} has {Float:amount}")
    m.con.executemany(f'INSERT INTO "{root_table}" VALUES (?, ?, ?)', [(i, float(i), int(i > 20)) for i in range(40)])
    m.con.executemany(f'INSERT INTO "{child_table}" VALUES (?, ?, ?)', [(i, i % 40, float(i)) for i in range(120)])
    est = TabICL(m, train=m.select(C.cid, C.churned).where(C.cid < 30))
    for _ in range(2):
        est.predict()
        rows = m.con.execute(f'SELECT cid, predictions_predicted_labels FROM "{root_table}" WHERE cid >= 30').fetchall()
        assert rows and all(label == 1 for _, label in rows)
