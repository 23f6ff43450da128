import datetime
import threading
from decimal import Decimal

import pytest

from dovra_duckdb import count, desc, exists, rank, top
from dovra_duckdb.aggregate_expression import AggregateExpression
from dovra_duckdb.compiler.catalog_sync import _SYNC_EPOCH, invalidate_sync_epoch
from dovra_duckdb.expression import NegatedExpression, PresenceExpression
from dovra_duckdb.model import Model
from dovra_duckdb.parameter import Parameter
from dovra_duckdb.query import Query, get_active_model, set_active_model
from dovra_duckdb.std.math import coalesce
from dovra_duckdb.types import Boolean, Date, DateTime, Float, Integer, String


@pytest.fixture
def people():
    m = Model()
    Person = m.Concept("Person")
    Person.name = m.Property(f"{Person} has name {String}")
    Person.age = m.Property(f"{Person} has age {Integer}")
    m.con.execute("INSERT INTO person (id, name, age) VALUES ('1', 'Ann', 40), ('2', 'Bob', 25), ('3', 'Cy', 31), "
                  "('4', 'Dee', NULL), ('5', 'O''Brien', 0)")
    return m, Person


def _column(df, name):
    return sorted(df[name].tolist())


@pytest.mark.parametrize(
    "build, column, expected",
    [
        (lambda m, P: m.where(P.age > 30).select(P.name), "name", ["Ann", "Cy"]),
        (lambda m, P: m.where(P.name == "O'Brien").select(P.age), "age", [0]),
        (lambda m, P: m.where((P.age < 30) | (P.age > 35)).select(P.name), "name", ["Ann", "Bob", "O'Brien"]),
        (lambda m, P: m.where((P.age > 20) & (P.age < 35)).select(P.name.alias("who")), "who", ["Bob", "Cy"]),
        (lambda m, P: m.where(P.age.isin([25, 31])).select(P.name), "name", ["Bob", "Cy"]),
        (lambda m, P: m.where(P.age).select(P.name), "name", ["Ann", "Bob", "Cy", "O'Brien"]),
        (lambda m, P: m.where(NegatedExpression(P.age == 25)).select(P.name), "name",
         ["Ann", "Cy", "Dee", "O'Brien"]),
        (lambda m, P: m.where(P.age >= 40).select((P.age + 2).alias("older")), "older", [42]),
        (lambda m, P: (lambda r: m.where(r.age > 30).select(r.name))(P.ref("r")), "name", ["Ann", "Cy"]),
    ],
    ids=["comparison", "quoted-text", "or", "and-with-alias", "isin", "bare-int-is-presence",
         "negation-keeps-missing", "arithmetic-projection", "reference"],
)
def test_to_df_returns_the_right_rows(people, build, column, expected):
    m, Person = people
    assert _column(build(m, Person).to_df(), column) == expected


def test_concept_valued_property_joins(people):
    m, Person = people
    Company = m.Concept("Company")
    Company.title = m.Property(f"{Company} has title {String}")
    Person.employer = m.Property(f"{Person} works at {Company}")
    m.con.execute("INSERT INTO company (id, title) VALUES ('c1', 'Acme'), ('c2', 'Bolt')")
    m.con.execute("UPDATE person SET employer_id = CASE WHEN name = 'Ann' THEN 'c1' ELSE 'c2' END")
    q = m.where(Person.employer == Company, Company.title == "Acme").select(Person.name, Company.title)
    assert q.to_df().values.tolist() == [["Ann", "Acme"]]
    navigated = m.where(Person.employer.title == "Bolt").select(Person.name)
    assert sorted(navigated.to_df()["name"]) == ["Bob", "Cy", "Dee", "O'Brien"]


def test_repeat_run_reuses_the_cached_statement_and_sees_new_rows(people):
    m, Person = people
    q = m.where(Person.age > 30).select(Person.name)
    q.to_df()
    (key, entry), = m._plan_cache.items()
    assert entry["sql"].startswith('SELECT * FROM "lumo_query_[9,,,')
    assert entry["is_contradiction"] is False and entry["_graph_ctes"] == {}
    epoch = m._catalog_synced_epoch
    m.con.execute("INSERT INTO person (id, name, age) VALUES ('6', 'Eve', 50)")
    again = m.where(Person.age > 30).select(Person.name)
    assert _column(again.to_df(), "name") == ["Ann", "Cy", "Eve"]
    assert m._catalog_synced_epoch == epoch and list(m._plan_cache) == [key]


def test_moved_epoch_clears_the_cache_and_resyncs(people):
    m, Person = people
    q = m.where(Person.age > 30).select(Person.name)
    q.to_df()
    invalidate_sync_epoch()
    assert _column(q.to_df(), "name") == ["Ann", "Cy"]
    assert m._catalog_synced_epoch == _SYNC_EPOCH[0] and not m._schema_dirty


def test_to_sql_and_compiler_road(people):
    m, Person = people
    q = m.where(Person.age > 30).select(Person.name)
    sql = q.to_sql()
    assert sql.startswith("SELECT ") and '"person"' in sql
    assert any(isinstance(k, tuple) and k[0] == "for_sql_text" for k in m._plan_cache)
    m.use_cpp_compiler = False
    assert _column(m.where(Person.age > 30).select(Person.name).to_df(), "name") == ["Ann", "Cy"]


def test_records_and_printed_table(people, capsys):
    m, Person = people
    q = m.where(Person.age > 30).select(Person.name)
    assert sorted(r["name"] for r in q.to_dict()) == ["Ann", "Cy"]
    assert m.where(Person.age > 99).select(Person.name).to_dict() == []
    assert q.inspect() is q
    assert capsys.readouterr().out.splitlines()[-3].strip() == "name"


def test_contradiction_flag_is_read_back(people):
    m, Person = people
    q = m.where(Person.age > 30, False).select(Person.name)
    assert q.to_df().empty
    assert q.is_contradiction is True


def test_parameters(people):
    # The compiled text carries the marker literal until the SQL post-processing turns it into $k.
    m, Person = people
    q = m.where(Person.age > Parameter("k")).select(Person.name)
    with pytest.raises(ValueError, match=r"^Query has parameters, but no 'params' dict was passed to to_df\(\)\.$"):
        q.to_df()
    assert _column(q.to_df({"k": 30}), "name") == ["Ann", "Cy"]


@pytest.mark.parametrize("cpp", [True, False], ids=["lumo", "python-compiler"])
@pytest.mark.parametrize("road", ["to_df", "to_dict"])
@pytest.mark.parametrize(
    "build, params, expected",
    [
        (lambda m, P: m.select(count(P).where(P.name == Parameter("k"))), {"k": "Bob"}, [1]),
        (lambda m, P: m.where(P.name.isin([Parameter("k"), "Cy"])).select(P.age), {"k": "Bob"}, [25, 31]),
        (lambda m, P: m.where(P.age >= 0, top(Parameter("k"), desc(P.age))).select(P.age), {"k": 2}, [31, 40]),
        (lambda m, P: m.where(m.where(P.age > Parameter("k"))).select(P.age), {"k": 30}, [31, 40]),
        # The exists filters the counted variable's own rows: only the two people over 30 are counted.
        (lambda m, P: m.where(exists(P).where(P.age > Parameter("k"))).select(count(P)), {"k": 30}, [2]),
    ],
    ids=["aggregate-where", "isin-list", "top-limit", "nested-query", "exists-where"],
)
def test_a_parameter_anywhere_needs_params(people, cpp, road, build, params, expected):
    m, Person = people
    m.use_cpp_compiler = cpp
    q = build(m, Person)
    with pytest.raises(ValueError, match=r"^Query has parameters, but no 'params' dict was passed to to_df\(\)\.$"):
        getattr(q, road)()
    rows = getattr(q, road)(params)
    values = rows.iloc[:, 0].tolist() if road == "to_df" else [next(iter(r.values())) for r in rows]
    assert sorted(values) == expected


# A text the question compares with may read like a parameter's marker: it stays data on every road, beside a
# parameter of the query or without one.
@pytest.mark.parametrize("road", ["to_df", "to_dict", "to_sql"])
@pytest.mark.parametrize("build, params, expected", [
    (lambda m, P: m.where(P.name == "__LUMO_PARAM_k__").select(P.age), None, [7]),
    (lambda m, P: m.where(P.name.isin(["__LUMO_PARAM_name__", "Bob"])).select(P.age), None, [8, 25]),
    (lambda m, P: m.where(P.name == "__LUMO_PARAM_k__", P.age > Parameter("a")).select(P.age), {"a": 1}, [7]),
    (lambda m, P: m.where(P.name.isin([Parameter("k"), "__LUMO_PARAM_a__"])).select(P.age), {"k": "Ann"}, [40]),
], ids=["equals", "isin-list", "beside-a-parameter", "other-name-in-list"])
def test_a_text_like_a_parameter_marker_stays_data(people, road, build, params, expected):
    m, Person = people
    m.con.execute("INSERT INTO person (id, name, age) VALUES ('6', '__LUMO_PARAM_k__', 7), "
                  "('7', '__LUMO_PARAM_name__', 8)")
    q = build(m, Person)
    if road == "to_sql":
        values = [row[0] for row in m.con.execute(q.to_sql(), params).fetchall()]
    elif road == "to_df":
        values = q.to_df(params).iloc[:, 0].tolist()
    else:
        values = [next(iter(r.values())) for r in q.to_dict(params)]
    assert sorted(values) == expected


@pytest.mark.parametrize("road", ["to_df", "to_sql"])
def test_a_text_like_the_marker_of_the_query_s_own_parameter_is_refused(people, road):
    # The compiled text could not tell the two apart: the text would be read as the parameter's value.
    m, Person = people
    q = m.where(Person.name == "__LUMO_PARAM_k__", Person.age > Parameter("k")).select(Person.age)
    with pytest.raises(ValueError, match="the text '__LUMO_PARAM_k__' reads as the marker of the query's parameter "
                                         "'k'"):
        q.to_df({"k": 1}) if road == "to_df" else q.to_sql()


def test_unrelated_concepts_are_refused_before_running(people):
    m, Person = people
    Company = m.Concept("Company")
    Company.title = m.Property(f"{Company} has title {String}")
    with pytest.raises(ValueError, match="^lumo: Person, Company are all referenced in this query"):
        m.select(Person.name, Company.title).to_df()


@pytest.mark.parametrize("wrap", [lambda agg: agg, lambda agg: coalesce(agg, 0)],
                         ids=["bare", "in-a-function-call"])
def test_group_by_error_gets_the_window_hint(people, wrap):
    m, Person = people
    aggregate = wrap(AggregateExpression("COUNT", Person).per(Person.age))
    with pytest.raises(Exception) as info:
        m.select(Person.name, aggregate).to_df()
    assert "must appear in the GROUP BY clause" in str(info.value)
    assert str(info.value).endswith("\n    count_over(...).per(...)   instead of   count(...).per(...)")


def test_a_per_key_aggregate_compared_in_a_filter_compares_each_row_with_its_group(people):
    m, Person = people
    crowded = m.where(AggregateExpression("COUNT", Person).per(Person.age) > 1).select(Person.name)
    assert _column(crowded.to_df(), "name") == []
    m.con.execute("INSERT INTO person (id, name, age) VALUES ('6', 'Eve', 40)")
    assert _column(crowded.to_df(), "name") == ["Ann", "Eve"]


@pytest.mark.parametrize(
    "action, exc, message",
    [
        (lambda q, P: q[0], ValueError, "query results can't be indexed positionally"),
        (lambda q, P: q.where(None), ValueError, r"^where\(\.\.\.\) received None"),
        (lambda q, P: q.select(None), ValueError, r"^select\(\.\.\.\) received None"),
    ],
    ids=["indexing", "where-none", "select-none"],
)
def test_builder_refusals(people, action, exc, message):
    m, Person = people
    with pytest.raises(exc, match=message):
        action(m.select(Person.name), Person)


def test_builder_state(people):
    m, Person = people
    filters = [Person.age > 1]
    before = m.ref_counter
    q = Query(m, filters)
    filters.append(Person.age < 9)
    assert len(q.filters) == 1 and q.projections == [] and q.alias == "query_" + str(before + 1)
    assert q.where() is q and q.select() is q and q.cross_join() is q and q._allow_cross_join is True
    assert q.rollup() is q and q.grouping == [] and q._is_rollup is True


def test_active_model_is_per_thread(people):
    m, Person = people
    assert get_active_model() is m
    seen = []

    def other_thread():
        try:
            get_active_model()
        except ValueError as e:
            seen.append(str(e))

    t = threading.Thread(target=other_thread)
    t.start()
    t.join()
    assert seen == ["No active Model defined. Initialize a Model first."]
    set_active_model(None)
    with pytest.raises(ValueError, match="No active Model defined"):
        get_active_model()
    set_active_model(m)


def test_compile_query_shares_the_entry_with_the_read_road(people):
    from dovra_duckdb.compiler.main import compile_query

    m, Person = people
    q = m.where(Person.age > 30).select(Person.name)
    q.to_df()
    (key, entry), = m._plan_cache.items()
    assert "compiled_sql" not in entry
    sql = compile_query(q)
    assert m._plan_cache[key] is entry and entry["compiled_sql"] == sql and "sql" in entry
    assert compile_query(q) == sql  # a hit returns the identical text
    assert sorted(m.con.execute(sql).df()["name"]) == ["Ann", "Cy"]


@pytest.mark.parametrize("switch, setting", [(False, False), (0, False), (True, True)], ids=["off", "zero", "on"])
def test_join_optimizer_switch_reaches_new_connections(switch, setting):
    from dovra_duckdb.compiler.lumo_join_optimizer import enable_lumo_join, is_lumo_join_enabled

    try:
        enable_lumo_join(switch)
        assert is_lumo_join_enabled() == switch
        m = Model()
        assert m.con.execute("SELECT current_setting('enable_lumo_join')").fetchone()[0] is setting
    finally:
        enable_lumo_join()
    assert is_lumo_join_enabled() is True


def test_package_surface(people):
    import dovra_duckdb

    m, _ = people
    assert dovra_duckdb.Int is dovra_duckdb.Integer and dovra_duckdb.Int64 is dovra_duckdb.Integer
    assert dovra_duckdb.Bool is dovra_duckdb.Boolean and dovra_duckdb.__doc__ is None
    decimal_type = dovra_duckdb.Decimal(10, 2)
    assert (decimal_type.name, decimal_type.sql_type) == ("Number.size(10,2)", "DECIMAL(10,2)")
    assert len(set(dovra_duckdb.__all__)) == len(dovra_duckdb.__all__)
    assert all(hasattr(dovra_duckdb, name) for name in dovra_duckdb.__all__)
    errors = []
    t = threading.Thread(target=lambda: errors.append(pytest.raises(ValueError, dovra_duckdb.path, "x")))
    t.start()
    t.join()
    assert "No active Model defined" in str(errors[0].value)


@pytest.fixture
def typed():
    m = Model()
    P = m.Concept("Person")
    P.name = m.Property(f"{P} has name {String}")
    P.born = m.Property(f"{P} born on {Date}")
    P.score = m.Property(f"{P} has score {Float}")
    P.seen = m.Property(f"{P} seen at {DateTime}")
    P.ok = m.Property(f"{P} is ok {Boolean}")
    m.con.execute("INSERT INTO person (id, name, born, score, seen, ok) VALUES "
                  "('1', 'Ann', '1990-05-01', 2.5, '2024-01-02 03:04:05', true), "
                  "('2', 'Bob', '2005-01-01', 0.5, NULL, false)")
    return m, P


@pytest.mark.parametrize(
    "condition",
    [
        lambda P: P.born < datetime.date(2000, 1, 1),
        lambda P: P.score > 1.5,
        lambda P: P.score > Decimal("1.50"),
        lambda P: P.seen >= datetime.datetime(2024, 1, 1, 0, 0, 0),
        lambda P: P.ok == True,  # noqa: E712 (builds a comparison node)
        lambda P: P.ok,
        lambda P: PresenceExpression(P.seen),
        lambda P: P.score * 2 > 4,
    ],
    ids=["date", "float", "decimal", "timestamp", "boolean", "bare-boolean", "presence", "arithmetic"],
)
def test_constants_of_every_type_reach_the_extension(typed, condition):
    m, P = typed
    assert m.where(condition(P)).select(P.name).to_df()["name"].tolist() == ["Ann"]


def _run_sql_text(m, sql):
    # A connection serves one pending result, so a caller's own statement and its fetch share the statement lock.
    with m.con.statement_lock():
        return m.con.execute(sql).df()


def test_threads_sharing_one_model_get_their_own_answers(people):
    from dovra_duckdb.compiler.main import compile_query

    m, Person = people
    cases = [
        (lambda: m.where(Person.age > 30).select(Person.name).to_df(), ["Ann", "Cy"]),
        (lambda: m.where(Person.age < 30).select(Person.name).to_df(), ["Bob", "O'Brien"]),
        (lambda: m.where(Person.age > Parameter("k")).select(Person.name).to_df({"k": 35}), ["Ann"]),
        (lambda: _run_sql_text(m, m.where(Person.name == "Dee").select(Person.name).to_sql()), ["Dee"]),
        (lambda: _run_sql_text(m, compile_query(m.where(Person.age == 25).select(Person.name))), ["Bob"]),
    ]
    errors = []

    def worker(run, expected, rounds):
        try:
            for i in range(rounds):
                if i % 7 == 3:
                    invalidate_sync_epoch()  # another model cleared the shared catalog
                assert sorted(run()["name"].tolist()) == expected
        except BaseException as e:  # noqa: BLE001 -- reported to the main thread
            errors.append(e)

    threads = [threading.Thread(target=worker, args=(run, expected, 25)) for run, expected in cases * 2]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert [repr(e) for e in errors] == []


@pytest.mark.parametrize(
    "make, suggestion",
    [
        (lambda P: AggregateExpression("SUM", P.age).per(P.name), "sum_over(...).per(...)   instead of   sum("),
        (lambda P: AggregateExpression("max", P.age).per(P.name), "max_over(...).per(...)   instead of   max("),
        (lambda P: AggregateExpression("MEDIAN", P.age).per(P.name), None),
        (lambda P: AggregateExpression("COUNT", P.age), None),
    ],
    ids=["sum", "lower-case-name", "no-window-form", "not-grouped"],
)
def test_group_by_hint_names_the_window_form(people, make, suggestion):
    from dovra_duckdb.query import _augment_group_by_error

    m, Person = people
    q = m.select(Person.id, make(Person))
    error = ValueError('Binder Error: column "id" must appear in the GROUP BY clause or must be part of an aggregate')
    result = _augment_group_by_error(q, error)
    if suggestion is None:
        assert result is error
    else:
        assert type(result) is ValueError and str(result).startswith(str(error) + "\n\nBoth of those suggestions")
        assert suggestion in str(result)
    other = RuntimeError("something else")
    assert _augment_group_by_error(q, other) is other


def test_to_sql_writes_parameters_as_named_parameters(people):
    m, Person = people
    q = m.where(Person.age > Parameter("k")).select(Person.name)
    sql = q.to_sql()
    assert "$k" in sql and "__LUMO_PARAM_" not in sql
    assert sorted(m.con.execute(sql, {"k": 30}).df()["name"]) == ["Ann", "Cy"]
    assert q.to_df({"k": 30}).columns.tolist() == ["name"]


def test_user_text_never_becomes_sql(people):
    m, Person = people
    m.con.execute("INSERT INTO person (id, name, age) VALUES ('9', 'x AND MAX(1)=1 OR TRUE AND y', 1)")
    q = m.where(Person.name == "x AND MAX(1)=1 OR TRUE AND y").select(Person.age)
    assert q.to_df()["age"].tolist() == [1]
    from dovra_duckdb.compiler.main import compile_query

    assert m.con.execute(compile_query(q)).fetchall() == [(1,)]


def test_synthetic_key_columns_are_stripped_only_without_aggregates(people):
    from dovra_duckdb.compiler.main import _strip_postprocess_only_columns

    m, Person = people
    q = m.select(Person.name, Person.age.alias("__sort_key_0"),
                 AggregateExpression("COUNT", Person).alias("__group_key_1"), Person.age.alias("__sort_key_x"))
    _strip_postprocess_only_columns(q)
    assert [getattr(p, "alias_name", None) for p in q.projections] == [None, "__group_key_1", "__sort_key_x"]


def test_asserted_key_count_is_an_integer_or_none(people):
    from dovra_duckdb.compiler.main import _asserted_key_compile_count

    m, _ = people
    assert isinstance(_asserted_key_compile_count(m), int)

    class NoConnection:
        pass

    assert _asserted_key_compile_count(NoConnection()) is None


def test_default_road_hit_skips_the_resync(people):
    m, Person = people
    m.where(Person.age > 30).select(Person.name).to_df()
    epoch = m._catalog_synced_epoch
    (key, entry), = m._plan_cache.items()
    # What a hit runs is the stored statement (lumo's own text, read back after the miss), nothing recompiled.
    generation, _ = entry["direct_sql"]
    entry["direct_sql"] = (generation, 'SELECT \'cached\' AS "name"')
    assert m.where(Person.age > 30).select(Person.name).to_df()["name"].tolist() == ["cached"]
    assert m._catalog_synced_epoch == epoch
    m._schema_dirty = True
    assert _column(m.where(Person.age > 30).select(Person.name).to_df(), "name") == ["Ann", "Cy"]


@pytest.mark.parametrize(
    "build, expected",
    [
        (lambda m, P: m.where(P.age > 99, top(2, desc(P.age))).select(P.name), {"name": []}),
        # A missing value sorts as the greatest: first in a descending key.
        (lambda m, P: m.where(top(2, desc(P.age))).select(P.name), {"name": ["Dee", "Ann"]}),
        (lambda m, P: m.where(P.age > 20).select(P.name, rank(desc(P.age))),
         {"name": ["Ann", "Cy", "Bob"], "rank_1": [1, 2, 3]}),
    ],
    ids=["empty-keeps-columns", "top-k", "rank"],
)
def test_json_road(people, build, expected):
    m, Person = people
    df = build(m, Person).to_df()
    assert {c: df[c].tolist() for c in df.columns} == expected


def test_an_entry_made_by_compile_query_is_a_miss_for_the_read_road(people):
    from dovra_duckdb.compiler.main import compile_query

    m, Person = people
    sql = compile_query(m.where(Person.age > 30).select(Person.name))
    (key, entry), = m._plan_cache.items()
    assert set(entry) == {"compiled_sql", "compiled_generation"} and entry["compiled_sql"] == sql
    assert _column(m.where(Person.age > 30).select(Person.name).to_df(), "name") == ["Ann", "Cy"]
    assert m._plan_cache[key] is entry and entry["compiled_sql"] == sql and entry["sql"].startswith("SELECT * FROM")
    sql_text = m.where(Person.age > 30).select(Person.name).to_sql()
    assert len(m._plan_cache) == 2 and ("for_sql_text", key) in m._plan_cache and sql_text == sql


@pytest.mark.parametrize(
    "run",
    [
        lambda q: q.to_df(),
        lambda q: q.where(Parameter("k") == Parameter("k")).to_df({"k": 1}),
        lambda q: q.where(top(5, desc(q.projections[1]))).to_df(),
    ],
    ids=["dataframe-road", "params-road", "json-road"],
)
def test_internal_columns_never_reach_the_caller(people, run):
    m, Person = people
    q = m.where(Person.age > 30).select(Person.name.alias("__hidden"), Person.age)
    assert run(q).columns.tolist() == ["age"]
