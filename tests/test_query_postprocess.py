"""Post-processing of rank and top-k results fetched as JSON, and the `|` case-when chains between queries."""
import pytest

from dovra_duckdb import Integer, Model, String
from dovra_duckdb.aggregate_expression import AggregateExpression
from dovra_duckdb.compiler.ast_serializer import serialize_node
from dovra_duckdb.query import Query
from dovra_duckdb.query_postprocess import (
    _CaseChain,
    _detect_rank_and_top,
    _needs_python_postprocess,
    _post_process_keyed_frame,
    post_process_frame,
    post_process_results,
)
from dovra_duckdb.std.aggregates import (
    asc, bottom, count, cume_dist, dense_rank, desc, order_by, percent_rank, rank, row_number, top,
)


@pytest.fixture
def m():
    model = Model()
    P = model.Concept("Person", identify_by={"pid": Integer})
    P.name = model.Property(f"{P} has name {String}")
    P.age = model.Property(f"{P} has age {Integer}")
    P.team = model.Property(f"{P} has team {String}")
    model.con.execute("INSERT INTO person (pid, name, age, team) VALUES (1,'Ann',10,'a'),(2,'Bob',NULL,'b'),"
                      "(3,'Cy',10,'a'),(4,'Dee',7,'b'),(5,'Eve',65,NULL)")
    model.P = P
    return model


def recs(values, groups=None):
    out = []
    for i, v in enumerate(values):
        r = {"name": "r" + str(i), "__sort_key_0": v}
        if groups is not None:
            r["__group_key_1"] = groups[i]
        out.append(r)
    return out


def query(m, projections=(), filters=()):
    q = Query(m)
    q.projections = list(projections)
    q.filters = list(filters)
    return q


@pytest.mark.parametrize("projection, values, order, ranks", [
    (lambda P: rank(desc(P.age)), [10, None, 10, 7], [None, 10, 10, 7], [1, 2, 2, 4]),
    (lambda P: rank(asc(P.age)), [10, None, 10, 7], [7, 10, 10, None], [1, 2, 2, 4]),
    (lambda P: rank(P.age), [3, 1, 2], [1, 2, 3], [1, 2, 3]),
    (lambda P: dense_rank(asc(P.age)), [5, 5, 9], [5, 5, 9], [1, 1, 2]),
    (lambda P: row_number(asc(P.age)), [5, 5, 9], [5, 5, 9], [1, 2, 3]),
    (lambda P: percent_rank(asc(P.age)), [5, 5, 9], [5, 5, 9], [0.0, 0.0, 1.0]),
    (lambda P: cume_dist(asc(P.age)), [5, 5, 9, 9], [5, 5, 9, 9], [0.5, 0.5, 1.0, 1.0]),
], ids=["desc-nulls-first", "asc-nulls-last", "bare-key-ascending", "dense", "row-number", "percent", "cume"])
def test_rank_projection(m, projection, values, order, ranks):
    q = query(m, [m.P.name, projection(m.P)])
    out = post_process_results(q, recs(values))
    assert [r.get("__sort_key_0") for r in out] == [None] * len(out)
    assert [r["rank_1"] for r in out] == ranks
    assert [values[int(r["name"][1:])] for r in out] == order


@pytest.mark.parametrize("build, values, groups, kept", [
    (lambda P: top(2, P.age), [9, 9, 9, 1], None, ["r0", "r1"]),
    (lambda P: top(2, P.age), [1, 5, 3], None, ["r1", "r2"]),
    (lambda P: bottom(1, desc(P.age)), [1, 5, 3], None, ["r0"]),
    (lambda P: bottom(1, P.age), [1, 5, 3], None, ["r0"]),
    (lambda P: order_by(P.age), [3, 1, 2], None, ["r1", "r2", "r0"]),
    (lambda P: top(0, P.age), [3, 1], None, []),
    (lambda P: top(1, P.age).per(P.team), [3, 8, 5, 1], ["a", None, "a", None], ["r1", "r2"]),
], ids=["ties-keep-row-order", "top", "bottom-inverts-desc", "bottom-bare", "order-by", "zero", "per-partition"])
def test_top_filter_cut(m, build, values, groups, kept):
    q = query(m, [m.P.name], [build(m.P)])
    assert [r["name"] for r in post_process_results(q, recs(values, groups))] == kept


def test_without_hidden_columns_only_ungrouped_cut_and_cleanup(m):
    P = m.P
    records = [{"name": "a", "rank_1": 9, "__x": 1}, {"name": "b", "rank_1": 8, "__x": 2}]
    assert post_process_results(query(m, [P.name, rank(P.age)]), records) == [
        {"name": "a", "rank_1": 9}, {"name": "b", "rank_1": 8}]
    cut = post_process_results(query(m, [P.name], [top(1, P.age)]), [{"name": "a"}, {"name": "b"}])
    assert cut == [{"name": "a"}]
    grouped = post_process_results(query(m, [P.name], [top(1, P.age).per(P.team)]), [{"name": "a"}, {"name": "b"}])
    assert len(grouped) == 2
    assert post_process_results(query(m, [P.name]), [{"name": "a", "__k": 1}]) == [{"name": "a"}]


def test_detection_and_the_road_choice(m):
    P = m.P
    r = rank(P.age)
    q = query(m, [P.name, r.alias("pos"), rank(P.pid)], [top(3, P.age)])
    ranks, tops = _detect_rank_and_top(q)
    assert [(node is r, key) for node, key in ranks] == [(True, "pos"), (False, "rank_2")]
    assert len(tops) == 1 and _needs_python_postprocess(q)
    assert not _needs_python_postprocess(query(m, [P.name])) and not _needs_python_postprocess(object())


@pytest.mark.parametrize("use_cpp", [True, False], ids=["table-name-road", "compile-road"])
def test_rank_and_top_end_to_end(m, use_cpp):
    P = m.P
    m.use_cpp_compiler = use_cpp
    df = m.where(P.age > 0).select(P.name, rank(desc(P.age)).alias("pos")).to_df()
    assert sorted(zip(df["name"], df["pos"])) == [("Ann", 2), ("Cy", 2), ("Dee", 4), ("Eve", 1)]
    df = m.where(P.age > 0, top(2, P.age)).select(P.name).to_df()
    assert len(df) == 2 and "Eve" in set(df["name"])


@pytest.mark.parametrize("build", [
    lambda m, P: m.select(P.name, P.age, P.team, rank(desc(P.age)).per(P.team).alias("pos")),
    lambda m, P: m.where(P.pid > 1).select(P.pid, P.age, P.team, dense_rank(asc(P.team), desc(P.name))),
    lambda m, P: m.where(top(2, P.age)).select(P.name, P.age, row_number(desc(P.age))),
    lambda m, P: m.where(top(1, P.pid).per(P.team)).select(P.team, P.age, rank(P.pid).per(P.team)),
], ids=["rank-per-group", "two-keys", "rank-beside-top", "rank-beside-top-per-group"])
def test_ranked_frame_without_hidden_columns_is_the_records_roads(m, build):
    # The statement ordered, ranked and cut the rows: the frame keeps them, its types and index as the records road
    # (through Python records and back to the frame's types) gave them.
    import pandas as pd

    q = build(m, m.P)
    df = m.con.execute(q.to_sql()).df()
    ranks, tops = _detect_rank_and_top(q)
    expected = _post_process_keyed_frame(q, df.copy(), ranks, tops)
    pd.testing.assert_frame_equal(post_process_frame(q, df.copy()), expected)
    pd.testing.assert_frame_equal(q.to_df(), expected)


# --- case-when chains ----------------------------------------------------------------------------------------------

def test_chain_flattens_and_runs(m):
    P = m.P
    chain = m.where(P.age < 18).select("low") | m.where(P.age >= 65).select("high") | "mid"
    assert isinstance(chain, _CaseChain) and len(chain.arms) == 3
    assert chain.arms[0].func == "" and chain.arms[0].arg == "low" and chain.arms[2] == "mid"
    assert serialize_node(chain).startswith("[6,coalesce,,")
    df = m.where(P.age.as_bool()).select(P.name, chain.alias("band")).to_df()
    assert dict(zip(df["name"], df["band"])) == {"Ann": "low", "Cy": "low", "Dee": "low", "Eve": "high"}


def test_null_arm_value_falls_through(m):
    P = m.P
    chain = m.where(P.pid > 0).select(P.team) | "none"
    df = m.select(P.name, chain.alias("t")).to_df()
    assert dict(zip(df["name"], df["t"]))["Eve"] == "none"


def test_chain_forms(m):
    P = m.P
    q1, q2, q3 = (m.where(P.age > i).select(P.name) for i in range(3))
    assert len((q1 | q2 | q3 | 0).arms) == 4
    nested = q1 | (q2 | q3)
    assert len(nested.arms) == 2 and isinstance(nested.arms[1], _CaseChain)
    left = 0 | q1
    assert left.arms[0] == 0 and type(left.arms[1]) is AggregateExpression
    assert len((0 | (q1 | q2)).arms) == 3


@pytest.mark.parametrize("build, message", [
    (lambda m, P: m.where(P.age > 1).select(P.name, P.age) | 0, "`|` case-when arms must select() exactly one value"),
    (lambda m, P: m.where(P.age > 1) | 0, "`|` case-when arms must select() exactly one value"),
    (lambda m, P: m.where(P.age > 1).select(count(P.pid)) | m.where(P.age > 5).select(P.age),
     "a `|` chain can't mix an aggregate arm"),
], ids=["two-projections", "no-projection", "aggregate-with-column"])
def test_chain_refusals(m, build, message):
    with pytest.raises(ValueError) as info:
        build(m, m.P)
    assert message in str(info.value)


def test_aggregate_arm_beside_constants_is_accepted(m):
    P = m.P
    assert len((m.where(P.age > 1).select(count(P.pid)) | 0).arms) == 2
    assert len((m.where(P.age > 1).select(count(P.pid)) | m.where(P.age > 5).select("none")).arms) == 2
