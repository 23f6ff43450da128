"""A top-k answer that the statement already ordered and cut equals the records road's order: NULL keys first when
the key sorts downwards and last when upwards, ties kept, the cut after k rows; on to_df, to_dict and the SQL of
to_sql, over random rows with many ties and NULLs, each query built anew and read more than once.
"""
import random

import pandas as pd
import pytest

import dovra_duckdb as dd
from dovra_duckdb import asc, bottom, desc, limit, order_by, top
from test_query_oracle_road_types import _on_both_roads


def _model(rng, rows):
    m = dd.Model()
    Item = m.Concept("Item")
    Item.score = m.Property(f"{Item} has score {dd.Integer}")
    Item.tag = m.Property(f"{Item} has tag {dd.String}")
    Item.label = m.Property(f"{Item} has label {dd.String}")
    data = []
    for i in range(rows):
        score = None if rng.random() < 0.2 else rng.randint(0, 4)
        tag = None if rng.random() < 0.2 else rng.choice(["a", "b", "c", "NULL", ""])
        data.append((str(i), score, tag, "l" + str(i)))
    if data:
        m.con.executemany("INSERT INTO item (id, score, tag, label) VALUES (?, ?, ?, ?)", data)
    return m, Item, data


def _order_key(value):
    # The records road: Python's stable sort of (value is None, value), reversed for a downward key.
    return (value is None, 0 if value is None else value)


def _expected_keys(data, keys, k):
    """The key tuples of the first k rows, in order; `keys` are (column position, descending) pairs."""
    rows = list(data)
    for position, descending in reversed(keys):
        rows.sort(key=lambda r: _order_key(r[position]), reverse=descending)
    return [tuple(r[p] for p, _ in keys) for r in rows[:k]]


def _plain(v):
    return None if v is pd.NA or (not isinstance(v, str) and pd.isna(v)) else (v.item() if hasattr(v, "item") else v)


_SHAPES = [
    # (name, filter builder, ((column position, descending), ...))
    ("top by score", lambda I, k: top(k, I.score), ((1, True),)),
    ("top by score then tag", lambda I, k: top(k, I.score, I.tag), ((1, True), (2, True))),
    ("bottom by score", lambda I, k: bottom(k, I.score), ((1, False),)),
    ("bottom by tag then score", lambda I, k: bottom(k, I.tag, I.score), ((2, False), (1, False))),
    ("top by ascending score then descending tag", lambda I, k: top(k, asc(I.score), desc(I.tag)),
     ((1, False), (2, True))),
    ("bottom by descending score then ascending tag", lambda I, k: bottom(k, desc(I.score), asc(I.tag)),
     ((1, False), (2, True))),
    ("limit by tag", lambda I, k: limit(k, I.tag), ((2, True),)),
    ("order by score then descending tag", lambda I, k: order_by(I.score, desc(I.tag)), ((1, False), (2, True))),
]


@pytest.mark.parametrize("seed", [3, 11, 19, 23])
def test_an_ordered_and_cut_top_frame_equals_the_records_road(seed):
    rng = random.Random(seed)
    m, Item, data = _model(rng, rng.randint(0, 40))
    by_id = {r[0]: r for r in data}
    for _ in range(12):
        name, make, keys = rng.choice(_SHAPES)
        k = rng.randint(1, 12)
        expected = _expected_keys(data, keys, len(data) if name.startswith("order by") else k)
        build = lambda: m.where(make(Item, k)).select(Item.id, Item.score, Item.tag)  # noqa: E731
        answers = []
        for _ in range(2):  # a cold read, then the plan cache's
            df = build().to_df()
            assert list(df.columns) == ["id", "score", "tag"], name
            assert list(df.index) == list(range(len(df))), name
            answers.append([tuple(_plain(v) for v in row) for row in df.itertuples(index=False)])
        answers.append([tuple(_plain(r[c]) for c in ("id", "score", "tag")) for r in build().to_dict()])
        answers.append([tuple(_plain(v) for v in row) for row in m.con.execute(build().to_sql()).fetchall()])
        m.use_cpp_compiler = False
        try:
            # The library's own compile road orders and cuts alike, read back as a frame and as records.
            answers.append([tuple(_plain(v) for v in row) for row in build().to_df().itertuples(index=False)])
            answers.append([tuple(_plain(r[c]) for c in ("id", "score", "tag")) for r in build().to_dict()])
            answers.append([tuple(_plain(v) for v in row) for row in m.con.execute(build().to_sql()).fetchall()])
        finally:
            m.use_cpp_compiler = True
        for rows in answers:
            assert [tuple(r[p] for p, _ in keys) for r in rows] == expected, (name, k)
            # Each row is one of the table's, whole, and no row comes twice.
            assert all(by_id[r[0]][1:3] == r[1:] for r in rows), name
            assert len({r[0] for r in rows}) == len(rows), name
        # Every road types a column alike where it holds NULLs: an integer column with a NULL is DuckDB's nullable
        # Int64, on the frame the statement cut and on the compiler's road read back from JSON text alike.
        df = build().to_df()
        m.use_cpp_compiler = False
        try:
            read_back = build().to_df()
        finally:
            m.use_cpp_compiler = True
        assert list(df.dtypes) == list(read_back.dtypes), name
        if df["score"].isna().any():
            assert df["score"].dtype == "Int64", name


@pytest.mark.parametrize("name", [s[0] for s in _SHAPES])
def test_an_empty_top_answer_has_the_same_column_types_on_both_compile_roads(name):
    m, Item, _ = _model(random.Random(0), 0)
    make = {s[0]: s[1] for s in _SHAPES}[name]
    frames = _on_both_roads(m, lambda: m.where(make(Item, 3)).select(Item.id, Item.score, Item.tag))
    assert [list(f.columns) for f in frames] == [["id", "score", "tag"]] * 2
    assert list(frames[0].dtypes) == list(frames[1].dtypes)
