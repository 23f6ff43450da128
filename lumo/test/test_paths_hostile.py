"""Path patterns and walks under hostile input: limits refused by name before the work, interrupts that stop the
work, and a walk's rows the same whichever of its columns a query reads."""
import itertools
import random
import duckdb
import pytest
from lumo_support import run_interrupted

COLUMNS = {
    "rpq": ["path_id", "length", "src", "dst", "nodes", "labels", "group_num", "rank_num"],
    "path": ["path_id", "step", "length", "node_id", "fidx", "field_1", "src", "dst"],
}


def _quote(text):
    return "'" + text.replace("'", "''") + "'"


def walk(pattern, selector="ANY_SHORTEST", k=0, restrictor="WALK", sources="", starts=("1",),
         edges="select s, d, l, v from e", ends="", mode="rpq", columns="*"):
    values = "CAST([" + ", ".join(_quote(v) for v in starts) + "] AS VARCHAR[])"
    return (f"SELECT {columns} FROM lumo_rpq_walk({_quote(pattern)}, {_quote(selector)}, {k}, {_quote(restrictor)}, "
            f"{_quote(sources)}, {values}, {_quote(edges)}, {_quote(ends)}, {_quote(mode)})")


@pytest.fixture
def graph(lumo_con):
    rng = random.Random(38)
    lumo_con.execute("CREATE TABLE e (s BIGINT, d BIGINT, l VARCHAR, v VARCHAR)")
    rows = {(rng.randrange(12), rng.randrange(12), rng.choice("fg"), rng.choice([None, "x", "y"])) for _ in range(40)}
    lumo_con.executemany("INSERT INTO e VALUES (?, ?, ?, ?)", sorted(rows, key=str))
    return lumo_con


def _alternation(count):
    return "(" + "|".join(f"`label_{i}`" for i in range(count)) + ")*"


# Nested optional repetitions: few states, but epsilon closures that hold most of them.
NESTED = "(((`f`){0,40}){0,40}){0,10}"
LIMITS = {
    # 25 KB and 3,000 labels: refused on its length before anything is built.
    "text": (_alternation(3000), "limit on path pattern text"),
    "labels": (_alternation(257), "limit on labels in a path pattern"),
    "unrolled states": ("(`f`){0,30000}", "more than 20000 automaton states"),
    "unrolled moves": ("(" + "|".join(f"`l{i}`" for i in range(200)) + "){0,600}", "labelled moves"),
    "automaton states": ("(`f`|`g`)* . `f` . (`f`|`g`){15,15}", "its automaton exceeds 20000 states"),
    "build steps": (NESTED, "limit on path automaton building"),
}


@pytest.mark.parametrize("pattern, fragment", LIMITS.values(), ids=LIMITS.keys())
def test_pattern_limits_are_refused_by_name(graph, pattern, fragment):
    with pytest.raises(duckdb.InvalidInputException, match=fragment) as info:
        graph.execute(walk(pattern)).fetchall()
    assert str(info.value).startswith("Invalid Input Error: lumo: ")


def test_real_patterns_below_the_limits_build(graph):
    # Many labels in one alternation, deep repetition, and an automaton of thousands of states all fit.
    for pattern in (_alternation(255) + " . `f`", "((`f`){0,40}){0,40}", "(`f`){0,5000}", "(`f`|`g`)* . `f` . (`f`|`g`){10,10}"):
        graph.execute(walk(pattern, selector="REACHABLE")).fetchall()


def test_arguments_are_checked_before_the_pattern(graph):
    # A bad selector, restrictor, k or input query is reported at once, even beside a pattern past every limit.
    huge = _alternation(3000)
    for kwargs, fragment in ((dict(selector="SOME"), "unknown path selector"),
                             (dict(restrictor="walk"), "unknown path restrictor"),
                             (dict(selector="ANY_K", k=0), "needs a positive k"),
                             (dict(mode="table"), "mode must be"),
                             (dict(edges="select 1; drop table e"), "expected exactly one SELECT")):
        with pytest.raises(duckdb.Error, match=fragment):
            graph.execute(walk(huge, **kwargs)).fetchall()


@pytest.mark.parametrize("case", ["automaton", "search"])
def test_interrupt_stops_building_and_walking(graph, case):
    if case == "automaton":
        # Without the interrupt, the building limit would refuse it (a different error) after the whole budget.
        sql = walk(NESTED)
    else:
        # Every acyclic path of a complete graph on 11 nodes: far more work than any test may take.
        graph.execute("SET lumo_max_paths = 100000000")
        graph.execute("CREATE TABLE k AS SELECT a.range AS s, b.range AS d FROM range(11) a, range(11) b "
                      "WHERE a.range <> b.range")
        sql = walk("(`f`)+", selector="ALL", restrictor="ACYCLIC", edges="select s, d, 'f', NULL from k",
                   starts=("0",), columns="count(*)")
    error = run_interrupted(graph, sql)
    assert isinstance(error, duckdb.InterruptException), error
    # The connection keeps working.
    assert graph.execute(walk("`f`", columns="count(*)")).fetchone()[0] >= 0
    assert graph.execute("SELECT count(*) FROM e").fetchone()[0] > 0


CASES = [("(`f`|`g`)*", "REACHABLE", 0, "WALK", "rpq"), ("(`f`)+ . `g`?", "SHORTEST_K", 3, "WALK", "rpq"),
         ("(`f`|`g`){1,4}", "ALL", 0, "TRAIL", "rpq"), ("(`f` . `g`)*", "SHORTEST_K_GROUPS", 2, "WALK", "rpq"),
         ("(`f`|`g`){1,3}", "ALL", 0, "ACYCLIC", "path"), ("(`g`)*", "ALL_SHORTEST", 0, "WALK", "path"),
         ("(`f`|`g`)+", "ANY_SHORTEST", 0, "WALK", "path"), ("(`f`)* . `g`", "ANY", 0, "WALK", "rpq")]


@pytest.mark.parametrize("pattern, selector, k, restrictor, mode", CASES)
def test_any_columns_read_give_the_same_rows(graph, pattern, selector, k, restrictor, mode):
    args = dict(pattern=pattern, selector=selector, k=k, restrictor=restrictor, starts=("1", "2", "5"), mode=mode)
    names = COLUMNS[mode]
    full = graph.execute(walk(**args)).fetchall()
    assert full, "the case finds paths"
    rng = random.Random(hash((pattern, mode)) & 0xFFFF)
    subsets = [list(c) for r in (1, 2, 3) for c in itertools.combinations(names, r)]
    for subset in rng.sample(subsets, 12) + [names[::-1]]:
        got = graph.execute(walk(**args, columns=", ".join(subset))).fetchall()
        expected = [tuple(row[names.index(c)] for c in subset) for row in full]
        assert sorted(got, key=repr) == sorted(expected, key=repr), subset
    assert graph.execute(walk(**args, columns="count(*)")).fetchone()[0] == len(full)
    # Two walks in one statement keep their own paths.
    other = dict(args, starts=("3",))
    both = graph.execute(f"{walk(**args, columns='dst')} UNION ALL {walk(**other, columns='dst')}").fetchall()
    alone = graph.execute(walk(**args, columns="dst")).fetchall() + graph.execute(walk(**other, columns="dst")).fetchall()
    assert sorted(both) == sorted(alone)


@pytest.mark.parametrize("sql, fragment", [
    ("SELECT * FROM lumo_rpq_walk_rows((SELECT {'walk': 12345::UBIGINT, 'key': NULL::BIGINT}), 'rpq')",
     "is not one of this query's walks"),
    ("SELECT * FROM lumo_rpq_walk_rows((SELECT 1), 'rpq')", "takes the walk"),
    ("SELECT * FROM lumo_rpq_walk_rows((SELECT {'walk': 1::UBIGINT, 'key': 1.5}), 'rpq')", "takes the walk"),
    ("SELECT * FROM lumo_rpq_walk_rows((SELECT {'walk': 1::UBIGINT, 'key': NULL::BIGINT}), 'other')",
     "mode must be"),
])
def test_walk_rows_refuse_what_is_not_a_walk(graph, sql, fragment):
    with pytest.raises(duckdb.Error, match=fragment) as info:
        graph.execute(sql).fetchall()
    assert "lumo: " in str(info.value)


def test_a_start_value_that_is_no_key_of_the_start_rows_is_refused_by_name(graph):
    # Start rows of integer keys with a text start value: lumo's error, never DuckDB's conversion error.
    graph.execute("CREATE TABLE n AS SELECT range AS id FROM range(12)")
    with pytest.raises(duckdb.Error, match="lumo: lumo_rpq_walk: start value 'a' is not a BIGINT key"):
        graph.execute(walk("`f`*", selector="ALL", restrictor="SIMPLE", sources="select id from n",
                           starts=("a",), mode="path")).fetchall()
