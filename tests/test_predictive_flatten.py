"""Relational feature flattening: the flat view's rows and columns, depth-2 rollups, point-in-time rollups checked
for leakage against a brute-force as-of count, the support check's reasons, the selection rules and the label
history features."""
import warnings

import pytest

from dovra_duckdb import Boolean, Date, DateTime, Float, Integer, Model, String
from dovra_duckdb.reasoners.predictive import predictive_flatten as pf
from dovra_duckdb.reasoners.predictive.predictive_flatten import (
    FlattenError, build_flatten_sql, check_flatten_supported, create_flatten_view,
)
from dovra_duckdb.reasoners.predictive.predictive_label_history import (
    LabelHistoryConfig, label_history_join_clauses_and_columns,
)


@pytest.fixture(scope="module")
def shop():
    m = Model()
    Segment = m.Concept("Segment", identify_by={"id": Integer})
    Segment.label = m.Property(f"{Segment} has {String:label}")
    Customer = m.Concept("Customer", identify_by={"id": Integer})
    Customer.name = m.Property(f"{Customer} has {String:name}")
    Customer.cutoff = m.Property(f"{Customer} has {Date:cutoff}")
    Customer.segment = m.Property(f"{Customer} in {Segment:segment}")
    Order = m.Concept("Order", identify_by={"id": Integer})
    Order.customer = m.Property(f"{Order} placed by {Customer:customer}")
    Order.amount = m.Property(f"{Order} has {Float:amount}")
    Order.active = m.Property(f"{Order} has {Boolean:active}")
    Order.status = m.Property(f"{Order} has {String:status}")
    Order.at = m.Property(f"{Order} has {DateTime:at}")
    Item = m.Concept("Item", identify_by={"id": Integer})
    Item.order = m.Property(f"{Item} of {Order:order}")
    Item.price = m.Property(f"{Item} has {Float:price}")
    con = m.con
    con.execute("INSERT INTO segment VALUES (1, 'gold'), (2, 'silver')")
    con.execute("INSERT INTO customer VALUES (1, 'ann', DATE '2024-01-31', 1), (2, 'bob', DATE '2024-03-01', NULL),"
                " (3, 'cy', DATE '2024-02-15', 2), (4, 'di', NULL, 2)")
    con.execute("""INSERT INTO "order" VALUES
        (10, 1, 5.0, true, 'shipped', TIMESTAMP '2024-01-01 00:00:00'),
        (11, 1, 7.0, false, 'pending', TIMESTAMP '2024-01-31 00:00:00'),
        (12, 1, 100.0, true, 'shipped', TIMESTAMP '2024-02-20 10:00:00'),
        (13, 3, NULL, NULL, 'shipped', TIMESTAMP '2024-01-20 00:00:00'),
        (14, 3, 3.0, true, 'lost', TIMESTAMP '2024-03-01 00:00:00'),
        (15, 4, 1.0, true, 'shipped', TIMESTAMP '2024-01-02 00:00:00')""")
    con.execute("INSERT INTO item VALUES (100, 10, 1.0), (101, 10, 3.0), (102, 12, 10.0)")
    return m, Customer, Order


def _rows(m, view):
    cursor = m.con.execute(f'SELECT * FROM "{view}" ORDER BY id')
    names = [d[0] for d in cursor.description]
    return {row[0]: dict(zip(names, row)) for row in cursor.fetchall()}


def test_flat_view_one_row_per_root_with_parent_and_child_rollups(shop):
    m, Customer, _ = shop
    assert create_flatten_view(m, Customer, 'flat "v"') == 'flat "v"'
    rows = _rows(m, 'flat ""v""')
    assert list(rows) == [1, 2, 3, 4]
    ann, bob, cy = rows[1], rows[2], rows[3]
    assert "cutoff" not in ann and (ann["cutoff_year"], ann["cutoff_month"], ann["cutoff_dow"]) == (2024, 1, 3)
    assert ann["segment_label"] == "gold" and bob["segment_label"] is None
    assert (ann["customer_count"], ann["customer_amount_min"], ann["customer_amount_max"],
            ann["customer_amount_sum"]) == (3, 5.0, 100.0, 112.0)
    assert ann["customer_amount_avg"] == pytest.approx(112 / 3) and ann["customer_active_rate"] == pytest.approx(2 / 3)
    assert bob["customer_count"] == 0 and bob["customer_amount_sum"] is None and bob["customer_active_rate"] is None
    assert cy["customer_amount_avg"] == 3.0 and cy["customer_active_rate"] == 1.0
    # A second call replaces the view.
    create_flatten_view(m, Customer, 'flat "v"', categorical_topk=1)
    assert "customer_status_share_shipped" in _rows(m, 'flat ""v""')[1]


def test_depth_two_rolls_grandchildren_up_to_the_root(shop):
    m, Customer, _ = shop
    create_flatten_view(m, Customer, "flat_d2", max_depth=2)
    rows = _rows(m, "flat_d2")
    names = list(rows[1])
    assert names.index("customer_active_rate") < names.index("customer_order_count")
    assert (rows[1]["customer_order_count"], rows[1]["customer_order_price_sum"]) == (3, 14.0)
    assert rows[1]["customer_order_price_avg"] == pytest.approx(14 / 3)  # over all items, not a mean of means
    assert (rows[3]["customer_order_count"], rows[3]["customer_order_price_sum"]) == (0, 0.0)
    assert rows[3]["customer_order_price_min"] is None and rows[3]["customer_order_price_avg"] is None
    assert rows[2]["customer_order_count"] == 0


def test_point_in_time_rollups_read_no_row_after_the_cutoff(shop):
    m, Customer, _ = shop
    create_flatten_view(m, Customer, "flat_pit", cutoff_col="cutoff", windows=["30 days"], categorical_topk=1)
    rows = _rows(m, "flat_pit")
    truth = dict(((cid, (n, s)) for cid, n, s in m.con.execute("""
        SELECT c.id, COUNT(o.id), SUM(o.amount) FROM customer c
        LEFT JOIN "order" o ON o.customer_id = c.id AND o."at" <= c.cutoff GROUP BY c.id""").fetchall()))
    window = dict(m.con.execute("""
        SELECT c.id, COUNT(o.id) FROM customer c LEFT JOIN "order" o ON o.customer_id = c.id
        AND o."at" <= c.cutoff AND o."at" > c.cutoff - INTERVAL '30 days' GROUP BY c.id""").fetchall())
    for cid, row in rows.items():
        assert (row["customer_count"], row["customer_amount_sum"]) == truth[cid], cid
        assert row["customer_count_last_30days"] == window[cid], cid
    ann = rows[1]
    # The order at the cutoff counts; the one exactly 30 days before falls out of the window; Feb 20 is unseen.
    assert (ann["customer_count"], ann["customer_amount_max"], ann["customer_amount_avg"]) == (2, 7.0, 6.0)
    assert (ann["customer_amount_sum_last_30days"], ann["customer_amount_avg_last_30days"]) == (7.0, 7.0)
    assert ann["customer_active_rate"] == 0.5 and ann["customer_active_rate_last_30days"] == 0.0
    assert ann["customer_status_share_shipped"] == 0.5
    cy = rows[3]  # one order before the cutoff, with NULL amount: the window mean divides by all events
    assert (cy["customer_count"], cy["customer_amount_sum"], cy["customer_amount_avg"]) == (1, None, None)
    assert (cy["customer_amount_sum_last_30days"], cy["customer_amount_avg_last_30days"]) == (0.0, 0.0)
    assert rows[4]["customer_count"] == 0 and rows[4]["customer_amount_max"] is None  # a NULL cutoff sees nothing
    assert rows[2]["customer_count_last_30days"] == 0 and rows[2]["customer_amount_avg_last_30days"] is None


def test_support_check_reasons_and_refusals():
    m = Model()
    Tenant = m.Concept("Tenant", identify_by={"tid": Integer, "no": Integer})
    Tenant.at = m.Property(f"{Tenant} has {String:at}")
    Tag = m.Concept("Tag", identify_by={"id": Integer})
    Tenant.tags = m.Relationship(f"{Tenant} has {Tag:tag}")
    Note = m.Concept("Note", identify_by={"id": Integer})
    Note.tenant = m.Property(f"{Note} about {Tenant:tenant}")
    Note.made = m.Property(f"{Note} has {Date:made}")
    Note.seen = m.Property(f"{Note} has {DateTime:seen}")
    reasons = check_flatten_supported(m, Tenant, cutoff_col="at", windows=["0 days", "thirty days", "it's"])
    assert reasons == [
        "Tenant has a composite primary key (['tid', 'no']) -- flattening only supports a single-column PK.",
        "Tenant itself has a many-to-many (JoinTable) relationship -- flattening only supports 1:N/N:1 schemas.",
        "cutoff_col='at' is not a Date/DateTime property on Tenant.",
        "Note (a child via tenant) has 2 Date/DateTime columns ['made', 'seen'] -- ambiguous for cutoff-aware "
        "rollup; pass child_time_cols={'Note': '<name>'} to disambiguate.",
        "windows entry '0 days' must be a positive duration (e.g. '30 days') -- zero or negative durations are "
        "not supported.",
        "windows entry 'thirty days' could not be parsed as a duration (e.g. '30 days').",
        "windows entry \"it's\" could not be parsed as a duration (e.g. '30 days').",
    ]
    assert check_flatten_supported(m, Tag) == [
        "Tag is the target of a many-to-many (JoinTable) relationship declared on another concept -- flattening "
        "only supports 1:N/N:1 schemas."]
    assert check_flatten_supported(m, Note, windows=["30 days"]) == [
        "windows requires cutoff_col to also be set -- a lookback window is measured from the cutoff, and has no "
        "effect without one."]
    overrides = check_flatten_supported(m, Tenant, cutoff_col="at", child_time_cols={"Note": "made"})
    assert not any("Note" in r for r in overrides)
    with pytest.raises(FlattenError, match="composite primary key.*; Tenant itself"):
        build_flatten_sql(m, Tenant)
    for depth in (0, 3, None):
        with pytest.raises(NotImplementedError, match="only supports max_depth=1"):
            check_flatten_supported(m, Tenant, max_depth=depth, cutoff_col="at")
    with pytest.raises(NotImplementedError, match="max_depth=2 together with cutoff_col"):
        build_flatten_sql(m, Note, max_depth=2, cutoff_col="made")


def test_selection_rules_ties_and_option_checks(shop):
    m, _, Order = shop
    # status: shipped 4 times, pending and lost once each; the tie at the second place goes to the smaller value.
    shares = pf._top_category_shares(m, "order", "status", 2, 0.01)
    assert shares == [("shipped", pytest.approx(4 / 6)), ("lost", pytest.approx(1 / 6))]
    assert pf._top_category_shares(m, "order", "status", 4, 0.01) == []
    numeric, rate = pf._budgeted_child_agg_properties(m, Order, 1)
    assert [n for n, _ in numeric] == ["amount"] and rate == []
    for bad in ("2; DROP TABLE item", -1, 1.5, True):
        with pytest.raises(ValueError, match="categorical_topk must be None or a positive integer"):
            pf._categorical_agg_properties(m, Order, bad, 0.01)
    with pytest.raises(ValueError, match="max_columns must be None or a non-negative integer"):
        pf._budgeted_child_agg_properties(m, Order, "3")
    assert pf._rate_bool_expr_sql('"returned"', "t") == "(lower(trim(\"returned\")) = 't')::INTEGER"
    assert pf._category_share_expr_sql('"s"', "O'Brien") == "(\"s\" = 'O''Brien')::INTEGER"
    assert pf._window_label("1 day 12:00:00") == "1day120000"


@pytest.mark.parametrize("sql_type, multi, embedding", [
    ("VARCHAR[]", True, False), ("BOOLEAN[]", True, False), ("UHUGEINT[]", True, False),
    ("DOUBLE[]", False, True), ("DECIMAL(18,3)[]", False, True), ("INTEGER[][]", False, True),
    ("double[]", False, True), ("FLOAT[384]", False, False), ("VARCHAR", False, False), ("", False, False),
])
def test_list_type_classification(sql_type, multi, embedding):
    assert (pf._is_multi_categorical_sql_type(sql_type), pf._is_embedding_sql_type(sql_type)) == (multi, embedding)


def test_column_emission_and_boolean_words():
    m = Model()
    m.con.execute("CREATE TABLE t (tags VARCHAR[], emb DOUBLE[], flag VARCHAR, title VARCHAR)")
    m.con.execute("INSERT INTO t VALUES (['O''Brien'], [1.0], 'T', 'x'), (['O''Brien', 'b'], [2.0], ' t ', 'y'),"
                  " (NULL, NULL, 'F', NULL)")
    assert pf._emit_column_sql(m, "t", "r", "tags", "", "VARCHAR[]") == [
        "list_contains(\"r\".\"tags\", 'O''Brien')::INTEGER AS \"tags_is_O'Brien\"",
        "list_contains(\"r\".\"tags\", 'b')::INTEGER AS \"tags_is_b\""]
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        assert pf._emit_column_sql(m, "t", "r", "emb", "", "DOUBLE[]") == []
    assert [str(w.message) for w in caught] == [
        "predictive_flatten: column 'emb' on 't' is an embedding (DOUBLE[]) -- pruned from TabICL's feature set (no "
        "dimensionality-reduction support yet)."]
    assert pf._emit_column_sql(m, "t", "r", "title", "customer_", "VARCHAR") == ['"r"."title" AS "customer_title"']
    assert pf._boolean_true_value_for_string_column(m, "t", "flag", "varchar") == "t"
    assert pf._boolean_true_value_for_string_column(m, "t", "title", "VARCHAR") is None
    assert pf._boolean_true_value_for_string_column(m, "t", "flag", "BOOLEAN") is None


@pytest.mark.parametrize("kwargs, message", [
    (dict(resolution_horizon=""), "LabelHistoryConfig.resolution_horizon is mandatory -- no default."),
    (dict(resolution_horizon="7 dayz"), "LabelHistoryConfig.resolution_horizon '7 dayz' could not be parsed"),
    (dict(resolution_horizon="-1 day"), "LabelHistoryConfig.resolution_horizon '-1 day' must not be NEGATIVE."),
    (dict(resolution_horizon="1 day", aggs=("median",)),
     "LabelHistoryConfig.aggs supports only ['count', 'mean'], got ['median']."),
    (dict(resolution_horizon="1 day", aggs="mean"),
     "LabelHistoryConfig.aggs supports only ['count', 'mean'], got ['a', 'e', 'm', 'n']."),
])
def test_label_history_config_validation(kwargs, message):
    with pytest.raises(ValueError) as err:
        LabelHistoryConfig(key_col="k", **kwargs)
    assert str(err.value).startswith(message)


@pytest.mark.parametrize("horizon, expected", [
    # id: (count, mean) of earlier resolved labels of the same key, never the row's own
    ("0 seconds", {1: (0, None), 2: (1, 1.0), 3: (2, 0.5), 4: (0, None), 5: (0, None)}),
    ("7 days", {1: (0, None), 2: (0, None), 3: (1, 1.0), 4: (0, None), 5: (0, None)}),
])
def test_label_history_features(horizon, expected):
    m = Model()
    Visit = m.Concept("Visit", identify_by={"id": Integer})
    Visit.patient = m.Property(f"{Visit} has {Integer:patient}")
    Visit.day = m.Property(f"{Visit} has {Date:day}")
    Visit.outcome = m.Property(f"{Visit} has {Integer:outcome}")
    m.con.execute("INSERT INTO visit VALUES (1, 7, DATE '2024-01-01', 1), (2, 7, DATE '2024-01-05', 0),"
                  " (3, 7, DATE '2024-01-09', NULL), (4, NULL, DATE '2024-01-09', 1), (5, 8, NULL, 1)")
    create_flatten_view(m, Visit, "visit_flat")
    config = LabelHistoryConfig(key_col="patient", resolution_horizon=horizon)
    joins, fragments = label_history_join_clauses_and_columns(m, Visit, config, "outcome", "day", flat_alias="flat",
                                                              prefix="label_history")
    sql = ("SELECT flat.id, " + ", ".join(fragments) + " FROM visit_flat AS flat\n" + "\n".join(joins)
           + "\nORDER BY flat.id")
    got = {row[0]: (row[1], row[2]) for row in m.con.execute(sql).fetchall()}
    assert got == expected
    _, only_count = label_history_join_clauses_and_columns(
        m, Visit, LabelHistoryConfig("patient", horizon, aggs=("mean", "count", "count")), "outcome", "day",
        flat_alias="flat", prefix="h")
    assert [f.rsplit(" AS ", 1)[1] for f in only_count] == ['"h_count"', '"h_mean"']
    with pytest.raises(ValueError, match="label_history: cutoff_col 'patient' is not a Date/DateTime property"):
        label_history_join_clauses_and_columns(m, Visit, config, "outcome", "patient", flat_alias="f", prefix="p")
    with pytest.raises(ValueError, match="label_history: 'nope' is not a property on Visit."):
        label_history_join_clauses_and_columns(m, Visit, LabelHistoryConfig("nope", "1 day"), "outcome", "day",
                                               flat_alias="f", prefix="p")


def _customer_orders(order_time_type):
    m = Model()
    Customer = m.Concept("Customer", identify_by={"id": Integer})
    Customer.cutoff = m.Property(f"{Customer} has {Date:cutoff}")
    Order = m.Concept("Order", identify_by={"id": Integer})
    Order.customer = m.Property(f"{Order} placed by {Customer:customer}")
    Order.amount = m.Property(f"{Order} has {Float:amount}")
    Order.at = m.Property(f"{Order} has {order_time_type:at}")
    return m, Customer


def _many_customers_world(n_customers, seed):
    """Customers 0..n-1 with random cutoffs (customer 0's NULL) and random orders, one of them in 2030."""
    import random
    rng = random.Random(seed)
    m, Customer = _customer_orders(DateTime)
    customers = [(0, None)] + [(i, None if rng.random() < 0.1 else f"2024-0{rng.randint(1, 6)}-{rng.randint(10, 28)}")
                               for i in range(1, n_customers)]
    m.con.executemany("INSERT INTO customer VALUES (?, ?)", customers)
    orders = [(0, 0, 999.0, "2030-01-01 00:00:00")]
    for oid in range(1, 6 * n_customers):
        amount = rng.choice([1.0, 2.5, 1e17, None, -3.0])
        at = None if rng.random() < 0.05 else f"2024-0{rng.randint(1, 7)}-{rng.randint(10, 28)} 0{rng.randint(0, 9)}:00:00"
        orders.append((oid, rng.randrange(n_customers), amount, at))
    m.con.executemany('INSERT INTO "order" VALUES (?, ?, ?, ?)', orders)
    return m, Customer


@pytest.mark.parametrize("seed", [1, 2, 3])
def test_point_in_time_rollups_equal_a_range_join_on_every_plan(seed):
    m, Customer = _many_customers_world(80, seed)
    create_flatten_view(m, Customer, "pit", cutoff_col="cutoff", windows=["30 days"])
    truth = {row[0]: row[1:] for row in m.con.execute("""
        SELECT c.id, COUNT(o.id), SUM(o.amount), MAX(o.amount),
               COUNT(o.id) FILTER (WHERE o."at" > c.cutoff - INTERVAL '30 days'),
               COALESCE(SUM(o.amount) FILTER (WHERE o."at" > c.cutoff - INTERVAL '30 days'), 0)
        FROM customer c LEFT JOIN "order" o ON o.customer_id = c.id AND o."at" <= c.cutoff
        GROUP BY c.id""").fetchall()}
    columns = ('id, customer_count, customer_amount_sum, customer_amount_max, customer_count_last_30days, '
               'customer_amount_sum_last_30days')
    whole = {row[0]: row[1:] for row in m.con.execute(f"SELECT {columns} FROM pit").fetchall()}
    assert whole == truth
    assert whole[0] == (0, None, None, 0, 0.0)  # the NULL cutoff sees neither the 2030 order nor any other
    for cid in (0, 5, 79):
        assert m.con.execute(f"SELECT {columns} FROM pit WHERE id = ?", [cid]).fetchone()[1:] == truth[cid]


def test_window_sums_are_not_differences_of_running_sums():
    m, Customer = _customer_orders(Date)
    m.con.execute("INSERT INTO customer VALUES (1, DATE '2024-06-30')")
    m.con.execute("""INSERT INTO "order" VALUES (1, 1, 1e17, DATE '2020-01-01'), (2, 1, 1.0, DATE '2024-06-20'),
                     (3, 1, 2.5, DATE '2024-06-29')""")
    create_flatten_view(m, Customer, "w", cutoff_col="cutoff", windows=["30 days"])
    row = m.con.execute("SELECT customer_amount_sum_last_30days, customer_amount_avg_last_30days, "
                        "customer_count_last_30days FROM w").fetchone()
    assert row == (3.5, 1.75, 2)


def _visits(outcome_type, rows):
    """Visits (id, patient, day, outcome, note) of the given rows, and their flatten view visit_flat."""
    m = Model()
    Visit = m.Concept("Visit", identify_by={"id": Integer})
    Visit.patient = m.Property(f"{Visit} has {Integer:patient}")
    Visit.day = m.Property(f"{Visit} has {Date:day}")
    Visit.outcome = m.Property(f"{Visit} has " + format(outcome_type, "outcome"))
    Visit.note = m.Property(f"{Visit} has {String:note}")
    m.con.executemany("INSERT INTO visit VALUES (?, ?, ?, ?::" + ("DOUBLE" if outcome_type is Float else "INTEGER")
                      + ", ?)", rows)
    create_flatten_view(m, Visit, "visit_flat")
    return m, Visit


def _history_matches_a_join(m, Visit, horizon, known="o.outcome IS NOT NULL"):
    """The label-history features, checked against a plain join over the earlier `known` labels of each key."""
    config = LabelHistoryConfig(key_col="patient", resolution_horizon=horizon)
    joins, fragments = label_history_join_clauses_and_columns(m, Visit, config, "outcome", "day", flat_alias="flat",
                                                              prefix="h")
    sql = "SELECT flat.id, " + ", ".join(fragments) + " FROM visit_flat AS flat\n" + "\n".join(joins)
    got = {row[0]: row[1:] for row in m.con.execute(sql).fetchall()}
    truth = {row[0]: row[1:] for row in m.con.execute(f"""
        SELECT v.id, COUNT(o.id), AVG(o.outcome) FROM visit v LEFT JOIN visit o ON o.patient = v.patient
        AND o.id <> v.id AND {known} AND o.day + INTERVAL '{horizon}' <= v.day GROUP BY v.id""").fetchall()}
    assert got.keys() == truth.keys()
    for key, (count, mean) in truth.items():
        assert got[key][0] == count and got[key][1] == pytest.approx(mean), (horizon, key)
    return config, sql, got


def test_label_history_null_cutoff_sees_nothing_on_every_plan():
    import random
    rng = random.Random(7)
    rows = [(0, 1, None, 1, "x"), (1, 1, "2030-01-01", 1, "y")]
    rows += [(i, rng.randrange(4), None if rng.random() < 0.1 else f"2024-0{rng.randint(1, 9)}-1{rng.randint(0, 9)}",
              rng.choice([0, 1, None]), "z") for i in range(2, 200)]
    m, Visit = _visits(Integer, rows)
    config, sql, got = _history_matches_a_join(m, Visit, "3 days")
    assert got[0] == (0, None)
    assert m.con.execute(sql + " WHERE flat.id = 0").fetchone()[1:] == (0, None)
    with pytest.raises(ValueError, match="label_history: target property 'note' on Visit is neither numeric nor Boolean"):
        label_history_join_clauses_and_columns(m, Visit, config, "note", "day", flat_alias="flat", prefix="h")


@pytest.mark.parametrize("bad", ["nan", "inf", "-inf"])
def test_label_history_reads_a_non_finite_label_as_missing(bad):
    """A NaN (or infinite) label is missing, as NULL is: neither its own row's mean nor any later row's turns
    NaN; the features equal those of a join that leaves those rows out."""
    import random
    rng = random.Random(3)
    rows = [(i, rng.randrange(3), f"2024-0{rng.randint(1, 9)}-1{rng.randint(0, 9)}",
             bad if i % 7 == 0 else rng.choice([0.0, 1.0, 2.5, None]), "z") for i in range(120)]
    m, Visit = _visits(Float, rows)
    for horizon in ("0 seconds", "3 days"):
        _history_matches_a_join(m, Visit, horizon, known="o.id % 7 <> 0 AND o.outcome IS NOT NULL")
