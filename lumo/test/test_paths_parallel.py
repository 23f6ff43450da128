"""Walks over graphs large enough to be read by several threads, whose edges are then numbered and sorted on
several threads: the rows are the same as when one thread does all of it, for every kind of key."""
import pytest

EDGES = 300_000  # three of DuckDB's row groups
NODES = 50_000

# Per kind of graph, over random node numbers a and b and the row number r: the source and target keys, the
# label, the value, the families (or None) and the key of node 7, the start.
GRAPHS = {
    "dense integers": ("a", "b", "'f'", "NULL", None, "7"),
    "sparse integers": ("a * 1000003", "b * 1000003", "'f'", "NULL", None, "7000021"),
    "texts": ("'n' || a", "'n' || b", "'f'", "NULL", None, "n7"),
    "repeated edges": ("a % 5000", "b % 500", "'f'", "NULL", None, "7"),
    "two labels with values": ("a", "b", "CASE WHEN r % 3 = 0 THEN 'g' ELSE 'f' END",
                               "CASE WHEN r % 5 = 0 THEN 'v' || (r % 7) END", None, "7"),
    "two families": ("a", "b", "'f'", "NULL", ("CASE WHEN a % 2 = 0 THEN 'P' ELSE 'C' END", "'P'"), "7"),
}
WALKS = {
    "rpq": ("((`f`)|(`g`))*", "path_id, length, src, dst, nodes, labels"),
    "path": ("(`g`)? . ((`f`)|(`g`))+", "path_id, step, node_id, field_1"),
}


def _edges(con, graph):
    src, dst, label, value, families, _ = GRAPHS[graph]
    family = f", {families[0]} AS sf, {families[1]} AS df" if families else ""
    con.execute(f"CREATE TABLE e AS SELECT {src} AS s, {dst} AS d, {label} AS l, {value} AS v{family} "
                f"FROM (SELECT r, CAST(hash(r) % {NODES} AS BIGINT) AS a, CAST(hash(r * 7 + 3) % {NODES} AS BIGINT) AS b "
                f"FROM range({EDGES}) t(r))")


def _walk(con, graph, mode):
    families, start = GRAPHS[graph][4:]
    pattern, columns = WALKS[mode]
    edges = "select s, d, l, v" + (", sf, df" if families else "") + " from e"
    sources = "select s, sf from e union all select d, df from e" if families else ""
    named = ", families := true" if families else ""
    quote = lambda text: "'" + text.replace("'", "''") + "'"  # noqa: E731
    return con.execute(
        f"SELECT {columns} FROM lumo_rpq_walk('{pattern}', 'ANY_SHORTEST', 0, 'WALK', {quote(sources)}, "
        f"CAST(['{start}'] AS VARCHAR[]), {quote(edges)}, '', '{mode}'{named})").fetchall()


@pytest.mark.parametrize("mode", sorted(WALKS))
@pytest.mark.parametrize("graph", sorted(GRAPHS))
def test_a_walk_read_by_many_threads_gives_the_rows_of_one(lumo_con, graph, mode):
    _edges(lumo_con, graph)
    lumo_con.execute("SET threads = 4")
    many = _walk(lumo_con, graph, mode)
    lumo_con.execute("SET threads = 1")
    one = _walk(lumo_con, graph, mode)
    assert len(one) > 400
    assert many == one


def test_shortest_lengths_on_many_threads_match_a_recursive_query(lumo_con):
    _edges(lumo_con, "dense integers")
    lumo_con.execute("SET threads = 4")
    walked = lumo_con.execute(
        "SELECT dst, length FROM lumo_rpq_walk('(`f`)+', 'ANY_SHORTEST', 0, 'WALK', '', CAST(['0'] AS VARCHAR[]), "
        "'select s, d, l, v from e', '', 'rpq') ORDER BY dst").fetchall()
    expected = lumo_con.execute(
        "WITH RECURSIVE sp(node, dist) USING KEY (node) AS ("
        " SELECT d, 1 FROM e WHERE s = 0"
        " UNION SELECT e.d, sp.dist + 1 FROM sp JOIN e ON e.s = sp.node"
        " WHERE NOT EXISTS (SELECT 1 FROM recurring.sp r WHERE r.node = e.d)) "
        "SELECT node, dist FROM sp ORDER BY node").fetchall()
    assert len(walked) > NODES // 2
    assert walked == expected
