"""Nonsense handed to a setting or a call is refused at once with an error that names what is allowed, instead of
being taken silently (a NULL flag read as false, a count of 0 or NULL kept as the default, a key list broken by a
comma): the extension's settings, the graph functions' flags, and the identity keys of a concept."""
import duckdb
import pytest

from dovra_duckdb import Integer, Model, String
from lumo_support import connect_with_lumo

SETTINGS = ["lumo_max_paths", "lumo_max_path_length", "lumo_datalog_max_iterations"]


@pytest.mark.parametrize("setting", SETTINGS)
@pytest.mark.parametrize("value", ["NULL", "0", "-1", "9200000000000000000", "1000000001"])
def test_a_count_setting_refuses_nonsense_when_set(lumo_con, setting, value):
    before = lumo_con.execute(f"SELECT current_setting('{setting}')").fetchone()[0]
    with pytest.raises(duckdb.InvalidInputException, match=f"lumo: {setting} takes a whole number from 1 to "
                                                           "1000000000, got"):
        lumo_con.execute(f"SET {setting} = {value}")
    assert lumo_con.execute(f"SELECT current_setting('{setting}')").fetchone()[0] == before


@pytest.mark.parametrize("setting", SETTINGS)
@pytest.mark.parametrize("value", [1, 1000000000])
def test_a_count_setting_takes_its_whole_range(lumo_con, setting, value):
    lumo_con.execute(f"SET {setting} = {value}")
    assert lumo_con.execute(f"SELECT current_setting('{setting}')").fetchone()[0] == value


EDGES = "[{'s': 0, 'd': 1, 'w': 1.0}, {'s': 1, 'd': 2, 'w': 1.0}]"


@pytest.mark.parametrize("call, flag", [
    (f"lumo_graph_run('pagerank', 3, {EDGES}, directed => NULL, params => [0.85, 1e-6, 100], seed => 0)",
     "directed"),
    (f"lumo_graph_run('pagerank', 3, {EDGES}, NULL, [0.85, 1e-6, 100], 0)", "directed"),
    (f"lumo_graph_distance(3, {EDGES}, NULL, false, [0])", "directed"),
    (f"lumo_graph_distance(3, {EDGES}, true, NULL, [0])", "weighted"),
    (f"lumo_graph_reachable(3, {EDGES}, NULL, [0])", "directed"),
])
def test_a_graph_call_refuses_a_null_flag(lumo_con, call, flag):
    with pytest.raises(duckdb.InvalidInputException, match=f"lumo: lumo_graph_\\w+: {flag} must be true or false, "
                                                           "not NULL"):
        lumo_con.execute("SELECT " + call).fetchall()
    # Both values of the flag still answer.
    assert lumo_con.execute("SELECT " + call.replace("NULL", "true", 1)).fetchall()
    assert lumo_con.execute("SELECT " + call.replace("NULL", "false", 1)).fetchall()


@pytest.mark.parametrize("key", ["a,,b", "a,b", ",", ""])
def test_an_identity_key_a_key_list_cannot_hold_is_refused_at_the_declaration(key):
    m = Model()
    tables = m.con.execute("SELECT table_name FROM duckdb_tables() ORDER BY 1").fetchall()
    with pytest.raises(ValueError, match="identify_by key"):
        m.Concept("Part", identify_by={key: String, "n": Integer})
    assert "Part" not in m._concepts
    assert m.con.execute("SELECT table_name FROM duckdb_tables() ORDER BY 1").fetchall() == tables
    # A key with blanks, quotes or dots is a column like any other.
    Part = m.Concept("Part", identify_by={'a "b". c': String, "n": Integer})
    m.con.execute("""INSERT INTO part ("a ""b"". c", n) VALUES ('x', 1)""")
    assert m.where(Part.n == 1).select(Part.n).to_df().values.tolist() == [[1]]
