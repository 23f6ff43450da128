"""One answer, one type on every road: a column holds what DuckDB's own frame holds for its type, whether the answer
was fetched as a frame, cut and ranked on it, or read back from JSON text (the library's own compile road). A list
is a NumPy array of the element type (masked where an element is missing; a missing list is pandas' NA), integers
and Booleans beside a missing value are nullable, a sum of integers is an integer however many rows it has."""
import contextlib
import io

import numpy as np
import pandas as pd
import pytest

import dovra_duckdb as dd
from dovra_duckdb.std import list as std_list
from dovra_duckdb.std import strings


@pytest.fixture(scope="module")
def people():
    with contextlib.redirect_stdout(io.StringIO()):
        m = dd.Model()
    P = m.Concept("Person", identify_by={"pid": dd.Integer})
    P.name = m.Property(f"{P} has {dd.String:name}")
    P.age = m.Property(f"{P} has {dd.Integer:age}")
    P.born = m.Property(f"{P} born on {dd.Date:born}")
    P.team = m.Property(f"{P} has {dd.Integer:team}")
    P.active = m.Property(f"{P} is active {dd.Boolean:active}")
    m.con.execute("INSERT INTO person VALUES (1, 'a b', 10, DATE '2000-02-29', 1, NULL), "
                  "(2, NULL, NULL, NULL, 1, true), (3, '', 30, DATE '1990-01-31', NULL, false), "
                  "(4, 'c', NULL, NULL, 2, NULL)")
    return m, P


def _on_both_roads(m, build):
    """The frames of the default road and of the compiler's road (read back from JSON text)."""
    frames = []
    for cpp in (True, False):
        m.use_cpp_compiler = cpp
        try:
            frames.append(build().to_df())
        finally:
            m.use_cpp_compiler = True
    return frames


def _cell(v):
    """A cell as (kind, element dtype, elements with None where masked)."""
    if v is pd.NA or v is None:
        return ("missing",)
    if isinstance(v, np.ndarray):
        mask = np.ma.getmaskarray(v)
        return (type(v).__name__, str(v.dtype), [None if k else x for x, k in zip(np.ma.getdata(v).tolist(), mask)])
    return (type(v).__name__, v)


@pytest.mark.parametrize("shape", ["texts", "numbers with a missing one", "dates", "ranked"])
def test_a_list_column_is_the_same_kind_of_value_on_every_road(people, shape):
    m, P = people
    q = {
        "texts": lambda: m.select(P.pid, strings.split(P.name, " ")),
        "numbers with a missing one": lambda: m.select(P.pid, std_list.list_value(P.age, P.pid)),
        "dates": lambda: m.select(P.pid, std_list.list_value(P.born)),
        "ranked": lambda: m.select(P.pid, dd.rank(dd.desc(P.pid)), std_list.list_value(P.age)),
    }[shape]
    frames = [sorted(([_cell(v) for v in row] for row in df.itertuples(index=False)), key=repr)
              for df in _on_both_roads(m, q)]
    assert frames[0] == frames[1]
    assert all(row[-1][0] in ("ndarray", "MaskedArray", "missing") for row in frames[0])


@pytest.mark.parametrize("shape", ["top per group", "top", "bottom"])
def test_a_cut_answer_types_its_missing_numbers_and_flags_as_every_other_road(people, shape):
    # A column of integers (Booleans) beside a missing value is DuckDB's nullable Int64 (boolean) on the road that
    # cut the rows the statement ordered, as on the plain query's road and the compiler's road.
    m, P = people
    cut = {"top per group": lambda: dd.top(1, P.pid).per(P.team), "top": lambda: dd.top(3, P.pid),
           "bottom": lambda: dd.bottom(3, P.pid)}[shape]
    frames = _on_both_roads(m, lambda: m.where(cut()).select(P.team, P.pid, P.age, P.active))
    plain = m.select(P.team, P.pid, P.age, P.active).to_df()
    assert [str(t) for t in frames[0].dtypes] == [str(t) for t in frames[1].dtypes]
    assert str(frames[0]["age"].dtype) == str(plain["age"].dtype) == "Int64"
    assert str(frames[0]["active"].dtype) == str(plain["active"].dtype) == "boolean"


@pytest.mark.parametrize("shape", ["sum over no rows", "sum over no rows per key", "constants of a case chain"])
def test_a_column_read_back_from_json_text_has_the_frames_type(people, shape):
    m, P = people
    q = {
        "sum over no rows": lambda: m.select(dd.sum(P.age).where(P.age > 100)),
        "sum over no rows per key": lambda: m.select(P.pid, dd.sum(P.age).per(P).where(P.age > 100)),
        "constants of a case chain": lambda: m.select(P.pid, m.where(P.age > 15).select(3) | 25),
    }[shape]
    default, read_back = ([str(t) for t in df.dtypes] for df in _on_both_roads(m, q))
    assert default == read_back
