"""The feature encoder, its JSON form and the nearest-neighbour fallback, on real model rows."""
import json

import numpy as np
import pandas as pd
import pyarrow as pa
import pytest

from dovra_duckdb import Date, Float, Integer, Model, String
from dovra_duckdb.reasoners.predictive import PropertyTransformer
from dovra_duckdb.reasoners.predictive.predictive_transformer import (
    FallbackModel, _djb2_hash_word, _text_hash_bucket, get_concept_name,
)


@pytest.fixture(scope="module")
def people():
    m = Model()
    P = m.Concept("Person")
    P.age = m.Property(f"{P} has {Float:age}")
    P.kids = m.Property(f"{P} has {Integer:kids}")
    P.city = m.Property(f"{P} has {String:city}")
    P.born = m.Property(f"{P} has {Date:born}")
    P.bio = m.Property(f"{P} has {String:bio}")
    C = m.Concept("Company")
    C.age = m.Property(f"{C} has {Float:age}")
    m.con.execute("""INSERT INTO person (id, age, kids, city, born, bio) VALUES
        ('1', 1, 1, 'b', DATE '2024-03-15', 'The cat the CAT'),
        ('2', 2, 2, 'a', NULL, NULL),
        ('3', NULL, NULL, NULL, DATE '1999-12-31', 'engineer'),
        ('4', 5, 5, 'Zebra', NULL, '')""")
    m.con.execute("INSERT INTO company (id, age) VALUES ('c1', 20), ('c2', 20)")
    return m, P, C


def rows(m, table, arrow):
    result = m.con.execute(f'SELECT * FROM "{table}" ORDER BY id')
    return result.to_arrow_table() if arrow else result.df()


@pytest.mark.parametrize("arrow", [True, False], ids=["arrow", "pandas"])
def test_fit_encodes_every_kind_the_same_on_both_input_forms(people, arrow):
    m, P, _ = people
    t = PropertyTransformer(continuous=[P.age], integer=[P.kids], category=[P.city], datetime=[P.born],
                            text=[P.bio])
    X = t.fit_transform("Person", rows(m, "person", arrow))
    keys = sorted(["age", "kids", "city", "born_year", "born_month", "born_day", "born_dayofweek"]
                  + [f"bio_dim_{i}" for i in range(16)])
    assert X.shape == (4, len(keys)) and X.dtype == np.float64
    col = {k: X[:, i] for i, k in enumerate(keys)}
    np.testing.assert_allclose(col["age"], [-0.5345225, 0.0, -1.0690450, 1.6035675], rtol=1e-6)
    np.testing.assert_array_equal(col["kids"], col["age"])   # integer encodes exactly like continuous
    assert t.continuous_stats[("Person", "age")] == pytest.approx((2.0, 1.8708286933869707))
    # Zebra < a < b < missing in code-point order.
    assert t.category_maps[("Person", "city")] == {"Zebra": 0, "a": 1, "b": 2, "missing": 3}
    np.testing.assert_array_equal(col["city"], [2, 1, 3, 0])
    assert (col["born_year"][0], col["born_month"][0], col["born_day"][0], col["born_dayofweek"][0]) == \
        pytest.approx((2.4, 2 / 12, 14 / 31, 4 / 7))
    assert [col[f"born_{p}"][1] for p in ("year", "month", "day", "dayofweek")] == [0, 0, 0, 0]
    hashed = np.array([col[f"bio_dim_{i}"] for i in range(16)]).T
    expected = np.zeros(16)
    expected[6] = expected[13] = 2.0
    np.testing.assert_array_equal(hashed[0], expected)
    assert hashed[1].sum() == 0 and hashed[3].sum() == 0
    assert t.text_models[("Person", "bio")] == "hash_fallback" and t.text_dims[("Person", "bio")] == 16


def test_word_hash_and_buckets_are_the_fixed_wire_function():
    assert _djb2_hash_word("abc") == 193485963 and _text_hash_bucket("abc", 16) == 11
    assert _djb2_hash_word("engineer") == -1121987534 and _text_hash_bucket("engineer", 16) == 2
    assert _djb2_hash_word("café") == 255153275 and _text_hash_bucket("café", 16) == 11
    assert (_text_hash_bucket("the", 16), _text_hash_bucket("cat", 16)) == (6, 13)
    assert _djb2_hash_word("\ud800") == _djb2_hash_word("?")   # unencodable becomes a question mark


def test_declaration_defaults_and_refusals(people):
    _, P, C = people
    t = PropertyTransformer(category=[])
    assert (t.category, t.continuous, t.datetime, t.integer, t.text, t.drop) == ([], [], [], [], [], [])
    assert t.time_col is None and t.text_encoding == "hash"
    mine = [P.city]
    assert PropertyTransformer(category=mine).category is mine
    with pytest.raises(ValueError) as err:
        PropertyTransformer(text_encoding="tfidf")
    assert str(err.value) == ("PropertyTransformer text_encoding must be one of ['hash', 'sentence_transformer'], "
                              "got 'tfidf'")
    with pytest.raises(ValueError, match=r", got None$"):
        PropertyTransformer(text_encoding=None)
    with pytest.raises(RuntimeError, match=r"requires the `sentence-transformers` package"):
        PropertyTransformer(text_encoding="sentence_transformer")
    assert get_concept_name(P) == get_concept_name(P.ref()) == "Person"
    assert get_concept_name(object()) is None


def test_overlaps_other_concepts_and_missing_columns(people):
    m, P, C = people
    frame = rows(m, "person", True)
    t = PropertyTransformer(continuous=[P.age, C.age], category=[P.age])
    X = t.fit_transform("Person", frame)
    assert X.shape == (4, 1) and X.dtype == np.int64             # the category write wins
    assert ("Person", "age") in t.continuous_stats and ("Person", "age") in t.category_maps
    assert ("Company", "age") not in t.continuous_stats          # Company's entry is passed over
    t.fit_transform("Company", rows(m, "company", True))
    assert t.continuous_stats[("Company", "age")] == (20.0, 1.0)  # constant column: std 1.0
    assert ("Person", "age") in t.continuous_stats               # fitting Company keeps Person's state
    empty = PropertyTransformer(continuous=[P.kids]).fit_transform("Person", frame.select(["id"]))
    np.testing.assert_array_equal(empty, np.zeros((4, 1)))
    zero = PropertyTransformer(continuous=[P.age]).fit_transform("Person", frame.slice(0, 0))
    assert zero.shape == (0, 1)
    with pytest.raises(AttributeError):
        PropertyTransformer(continuous=["age"]).fit_transform("Person", frame)


def test_transform_applies_fitted_state_and_learns_nothing(people):
    m, P, _ = people
    t = PropertyTransformer(continuous=[P.age], category=[P.city], text=[P.bio])
    train = pd.DataFrame({"age": [10.0, 20.0], "city": ["b", "c"], "bio": ["x", "y"]})
    t.fit_transform("Person", train)
    state = json.loads(t.to_json())
    new = pd.DataFrame({"age": [None, 20.0], "city": ["zz", "c"], "bio": ["the cat", None]})
    X = t.transform("Person", new)
    assert json.loads(t.to_json()) == state
    keys = sorted(["age", "city"] + [f"bio_dim_{i}" for i in range(16)])
    col = {k: X[:, i] for i, k in enumerate(keys)}
    np.testing.assert_allclose(col["age"], [-3.0, 1.0])           # missing -> 0.0, then scaled
    np.testing.assert_array_equal(col["city"], [0, 1])            # unseen category -> code 0
    np.testing.assert_array_equal(t.transform("Person", new), X)
    # A concept never fitted: numbers pass unscaled, categories are 0, text contributes nothing.
    u = PropertyTransformer(continuous=[P.age], category=[P.city], text=[P.bio]).transform("Person", new)
    np.testing.assert_array_equal(u, [[0.0, 0.0], [20.0, 0.0]])
    t.text_models[("Person", "bio")] = "other"
    t.text_dims[("Person", "bio")] = 5
    assert t.transform("Person", new).shape == (2, 2 + 5)
    t.text_encoding = "sentence_transformer"                     # the fitted entry decides, not the setting
    assert t.transform("Person", new).shape == (2, 7)


def test_json_form_round_trips_to_identical_features(people):
    m, P, C = people
    t = PropertyTransformer(category=[P.city], continuous=[P.age, C.age], text=[P.bio], datetime=[P.born])
    before = PropertyTransformer().to_json()
    assert before == ('{"category": [], "continuous": [], "datetime": [], "integer": [], "text": [], '
                      '"category_maps": {}, "continuous_stats": {}, "text_dims": {}, "datetime_columns": []}')
    person = pd.DataFrame({"id": ["1", "2", "3"], "city": ["Oslo", "Bergen", None], "age": [29.0, 54.0, 41.5],
                           "bio": ["a b", "", "Zürich"], "born": ["2020-01-01", None, "x"]})
    t.fit_transform("Person", person)
    t.fit_transform("Company", pd.DataFrame({"age": [20.0, 20.0]}))
    text = t.to_json()
    assert text.startswith('{"category": ["city"], "continuous": ["age"], "datetime": ["born"], "integer": [], '
                           '"text": ["bio"], "category_maps": {"Person.city": {"Bergen": 0, "Oslo": 1, '
                           '"missing": 2}}, "continuous_stats": {"Person.age": [41.5, 10.206207261596576], '
                           '"Company.age": [20.0, 1.0]}, "text_dims": {"Person.bio": 16}')
    assert '"datetime_columns": ["Person.born"]' in text

    # Rebuild the encoding from the JSON alone, as in-database inference does, and compare with transform().
    spec = json.loads(text)
    names = spec["category"] + spec["continuous"] + spec["integer"]
    dated = [c.split(".", 1)[1] for c in spec["datetime_columns"] if c.startswith("Person.")]
    texts = [k.split(".", 1)[1] for k in spec["text_dims"] if k.startswith("Person.")]
    probe = pd.DataFrame({"city": ["Oslo", "Paris", None], "age": [1.0, None, 60.0], "bio": ["B a", None, "b"],
                          "born": ["2024-03-15", None, "junk"]})
    feats = {}
    for name in names:
        if f"Person.{name}" in spec["category_maps"]:
            cmap = spec["category_maps"][f"Person.{name}"]
            feats[name] = [cmap.get("missing" if pd.isna(v) else str(v), 0) for v in probe[name]]
        else:
            mean, std = spec["continuous_stats"].get(f"Person.{name}", [0.0, 1.0])
            feats[name] = [((0.0 if pd.isna(v) else v) - mean) / std for v in probe[name]]
    for name in dated:
        parts = [pd.Timestamp(v) if isinstance(v, str) and v != "junk" else None for v in probe[name]]
        feats[name + "_year"] = [((p.year if p else 2000) - 2000) / 10.0 for p in parts]
        feats[name + "_month"] = [((p.month if p else 1) - 1) / 12.0 for p in parts]
        feats[name + "_day"] = [((p.day if p else 1) - 1) / 31.0 for p in parts]
        feats[name + "_dayofweek"] = [(p.weekday() if p else 0) / 7.0 for p in parts]
    for name in texts:
        for i in range(spec["text_dims"][f"Person.{name}"]):
            feats[f"{name}_dim_{i}"] = [sum(_text_hash_bucket(w, 16) == i for w in (v if isinstance(v, str) else "").lower().split())
                                        for v in probe[name]]
    rebuilt = np.array([feats[k] for k in sorted(feats)], dtype=np.float64).T
    np.testing.assert_allclose(rebuilt, t.transform("Person", probe))
    assert "Z\\u00fcrich" not in text     # text values never reach the JSON; only category texts do


def test_json_lists_a_name_under_each_kind_it_is_declared_with(people):
    # The same name may be a category on one concept and continuous on another: the state keyed "Concept.name"
    # tells the reader which, so no kind may drop a name another kind also lists.
    _, P, C = people
    t = PropertyTransformer(category=[P.city], continuous=[P.city, P.age], integer=[P.age, P.kids])
    t.fit_transform("Person", pd.DataFrame({"city": ["Zürich"], "age": [3.0], "kids": [1]}))
    t.continuous.append("kids")     # a plain string names itself in the JSON form
    encoders = json.loads(t.to_json())
    assert (encoders["category"], encoders["continuous"], encoders["integer"]) == (["city"], ["city", "age", "kids"],
                                                                        ["age", "kids"])
    assert "Z\\u00fcrich" in t.to_json()


def test_fallback_model_nearest_row_and_probabilities():
    fm = FallbackModel("binary_classification")
    for call in (fm.predict, fm.predict_proba):
        with pytest.raises(RuntimeError, match=r"^FallbackModel was never fit -- the training split was empty"):
            call(np.zeros((1, 2)))
    X = np.array([[0.0, 0.0], [0.0, 0.0], [3.0, 4.0]])
    fm.fit(X, np.array([1, 0, 2]))
    assert list(fm.predict(np.array([[0.0, 0.1], [3.0, 4.0]]))) == [1, 2]   # ties go to the first row
    proba = fm.predict_proba(np.array([[0.0, 0.0]]))
    w = np.exp(-np.array([0.0, 0.0, 5.0]))
    np.testing.assert_allclose(proba, [[1 - w[0] / w.sum(), w[0] / w.sum()]])
    far = fm.predict_proba(np.array([[1e6, 1e6]]))                          # every weight underflows
    np.testing.assert_allclose(far, [[2 / 3, 1 / 3]])
    assert fm.predict(np.zeros((0, 2))).shape == (0,) and fm.predict_proba(np.zeros((0, 2))).shape == (0,)
    floats = FallbackModel("regression")
    floats.fit(np.array([[0.0], [1.0], [2.0]]), [1.9, 0.5, True])
    np.testing.assert_allclose(floats.predict_proba(np.array([[1e6]])), [[1 / 3, 2 / 3]])
    empty = FallbackModel("binary_classification")
    empty.fit(np.zeros((0, 2)), np.array([]))
    assert empty.predict_proba(np.zeros((1, 2))).tolist() == [[1.0, 0]]
    with pytest.raises(ValueError):
        empty.predict(np.zeros((1, 2)))

