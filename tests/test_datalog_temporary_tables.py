"""Rules over a temporary table of the model's connection: the rule engine's own connection cannot see it, so an
evaluation there is refused with the table's name instead of answering from a stored table of the same name. Rules
that read no temporary table are unaffected by the connection's other temporary tables."""
import contextlib
import io

import pytest

from dovra_duckdb import Float, Integer, JoinTable, Model
from dovra_duckdb import sum as dsum

EDGES = [(0, 1), (1, 2), (2, 3)]
REFUSED = "rules read 'edges', which is a temporary table of the model's connection"


def _reach_model(create_edges, m=None):
    """Nodes 0..4, an edge relation over table edges (made by `create_edges` before or after the declaration, or
    by the declaration itself) and its transitive closure as rules, on `m` or a new model."""
    if m is None:
        with contextlib.redirect_stdout(io.StringIO()):
            m = Model()
    if create_edges == "temporary before":
        m.con.execute("CREATE TEMP TABLE edges (src BIGINT, dst BIGINT)")
    Node = m.Concept("Node", identify_by={"id": Integer})
    Node.edge = m.Relationship(f"{Node} links to {Node:dst}", mapped_to=JoinTable("edges", "src", "dst"))
    Node.reach = m.Relationship(f"{Node} reaches {Node:target}")
    if create_edges == "temporary after":
        m.con.execute("CREATE TEMP TABLE edges (src BIGINT, dst BIGINT)")
    if create_edges == "unrelated temporary":
        m.con.execute("CREATE TEMP TABLE notes AS SELECT 1 AS src, 4 AS dst")
    a, b, c = Node.ref("a"), Node.ref("b"), Node.ref("c")
    m.where(a.edge(b)).define(a.reach(b))
    m.where(a.reach(b), b.edge(c)).define(a.reach(c))
    return m, Node, (a, b)


def _fill(m, edges):
    with contextlib.redirect_stdout(io.StringIO()):  # a refused settle after a statement is reported, not raised
        m.con.execute("INSERT INTO node SELECT range FROM range(5)")
        m.con.execute("INSERT INTO edges VALUES " + ", ".join(f"({s}, {d})" for s, d in edges))


def _closure(edges):
    reach = set(edges)
    while True:
        more = {(a, d) for a, b in reach for c, d in edges if b == c} - reach
        if not more:
            return reach
        reach |= more


def _reach(m, refs):
    a, b = refs
    df = m.select(a.id, b.id).where(a.reach(b)).to_df()
    return set(map(tuple, df.itertuples(index=False)))


@pytest.mark.parametrize("create_edges,refused", [
    ("declaration", False),
    ("unrelated temporary", False),
    ("temporary before", True),
    ("temporary after", True),
])
def test_rules_over_a_temporary_table_are_refused_and_others_answer(create_edges, refused):
    m, _Node, refs = _reach_model(create_edges)
    _fill(m, EDGES)
    if not refused:
        assert _reach(m, refs) == _closure(EDGES)
        return
    with pytest.raises(RuntimeError, match=REFUSED) as caught:
        _reach(m, refs)
    assert isinstance(caught.value.__cause__, ValueError)
    assert "create it with CREATE TABLE" in str(caught.value)
    with pytest.raises(ValueError, match=REFUSED):
        m.flush_and_evaluate()
    # The user's rows stay where the user's statements put them.
    assert m.con.execute("SELECT count(*) FROM edges").fetchone()[0] == len(EDGES)


def test_rules_over_a_registered_frame_of_the_relation_s_name_are_refused():
    import pandas

    with contextlib.redirect_stdout(io.StringIO()):
        m = Model()
    m.con.register("edges", pandas.DataFrame(EDGES, columns=["src", "dst"]))
    m, _Node, refs = _reach_model("declaration", m)
    with contextlib.redirect_stdout(io.StringIO()):
        m.con.execute("INSERT INTO node SELECT range FROM range(5)")
    with pytest.raises(RuntimeError, match="rules read 'edges', which is a temporary view of the model's connection"):
        _reach(m, refs)


@pytest.mark.parametrize("where, use, back", [
    ("CREATE SCHEMA other", "SET search_path = 'other,main'", "RESET search_path"),
    ("CREATE SCHEMA other", "USE other", "USE main"),
    ("ATTACH ':memory:' AS other", "USE other", None),
])
def test_rules_whose_table_the_connection_finds_in_another_schema_are_refused_until_it_finds_theirs(where, use,
                                                                                                       back):
    # The rule engine reads the database's main schema; a search path or USE that leads the model's connection to
    # another table of the relation's name would have the rules answer for rows its statements do not read.
    m, _Node, refs = _reach_model("declaration")
    _fill(m, EDGES)
    assert _reach(m, refs) == _closure(EDGES)
    database = m.con.execute("SELECT current_database()").fetchone()[0]
    m.con.execute(where)
    m.con.execute("CREATE TABLE other.edges AS SELECT * FROM main.edges" if "SCHEMA" in where else
                  "CREATE TABLE other.main.edges AS SELECT * FROM main.edges")
    m.con.execute(use)
    with contextlib.redirect_stdout(io.StringIO()):
        m.con.execute("INSERT INTO edges VALUES (3, 4)")  # to the other table
    with pytest.raises(RuntimeError, match="rules read 'edges', which the model's connection finds as "):
        _reach(m, refs)
    m.con.execute(back or f"USE {database}")
    assert _reach(m, refs) == _closure(EDGES)
    m.con.execute("INSERT INTO edges VALUES (3, 4)")
    assert _reach(m, refs) == _closure(EDGES + [(3, 4)])


@pytest.mark.parametrize("table, verb", [("edges", "read"), ("rel_node_reach_node", "derive into")])
@pytest.mark.parametrize("raw", [False, True])
def test_inside_a_transaction_rules_refuse_a_temporary_table_shadowing_theirs(table, verb, raw):
    # Settled inside the transaction over the stored tables; a temporary table then made under the name of one the
    # rules read or derive into is what the user's statements read, and not what the rules answer from.
    m, _Node, refs = _reach_model("declaration")
    _fill(m, EDGES)
    m.con.execute("BEGIN")
    m.con.execute("INSERT INTO edges VALUES (3, 4)")
    assert _reach(m, refs) == _closure(EDGES + [(3, 4)])
    with contextlib.redirect_stdout(io.StringIO()):  # a refused settle after a statement is reported, not raised
        (m.con._con if raw else m.con).execute(f"CREATE TEMP TABLE {table} AS SELECT * FROM main.{table} LIMIT 0")
    with pytest.raises(RuntimeError, match=f"rules {verb} '{table}', which is a temporary table of the model's "):
        _reach(m, refs)
    with contextlib.redirect_stdout(io.StringIO()):
        m.con.execute("INSERT INTO edges VALUES (4, 0)")
    with pytest.raises(RuntimeError, match="reads stored tables only"):
        _reach(m, refs)
    m.con.execute("ROLLBACK")
    assert _reach(m, refs) == _closure(EDGES)


def test_inside_a_transaction_rules_refuse_a_temporary_table_made_before_the_declaration():
    m, _Node, refs = _reach_model("temporary before")
    m.con.execute("BEGIN")
    _fill(m, EDGES)
    with pytest.raises(RuntimeError, match=REFUSED):
        _reach(m, refs)
    with contextlib.redirect_stdout(io.StringIO()):
        m.con.execute("COMMIT")
    with pytest.raises(RuntimeError, match=REFUSED):
        _reach(m, refs)
    assert m.con.execute("SELECT count(*) FROM edges").fetchone()[0] == len(EDGES)


def test_rules_beside_a_solved_problem_still_evaluate():
    pytest.importorskip("highspy")
    from dovra_duckdb.reasoners.prescriptive import Problem

    with contextlib.redirect_stdout(io.StringIO()):
        m = Model()
    Item = m.Concept("Item", identify_by={"code": Integer})
    Item.v = m.Property(f"{Item} has {Float:v}")
    Item.x = m.Property(f"{Item} has {Float:x}")
    Item.used = m.Property(f"{Item} has {Integer:used}")
    Item.big = m.Property(f"{Item} has {Integer:big}")
    m.con.execute("INSERT INTO item (code, v) VALUES (1, 3), (2, -1), (3, 2)")
    m.where(Item.x > 0.5).define(Item.used(1))
    m.where(Item.v > 1).define(Item.big(1))
    p = Problem(m)
    variable = p.solve_for(Item.x, lower=0, upper=1)
    p.maximize(dsum(Item.v * Item.x))
    p.solve()
    temporary = {r[0] for r in m.con.execute("SELECT table_name FROM duckdb_tables() WHERE temporary").fetchall()}
    assert variable.table_name in temporary  # the solver's own tables are temporary
    assert sorted(m.where(Item.used == 1).select(Item.code).to_df()["code"]) == [1, 3]
    assert sorted(m.where(Item.big == 1).select(Item.code).to_df()["code"]) == [1, 3]
    m.con.execute("UPDATE item SET v = 5 WHERE code = 2")
    assert sorted(m.where(Item.big == 1).select(Item.code).to_df()["code"]) == [1, 2, 3]
    # A rule over the solver's temporary variable table is refused outside a transaction, with the table named.
    m.where(variable.item(Item)).define(Item.used(2))
    with pytest.raises(RuntimeError, match=f"rules read '{variable.table_name}', which is a temporary table"):
        m.where(Item.used == 2).select(Item.code).to_df()
