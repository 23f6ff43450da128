"""A graph query keeps the graph it numbered for the next one, and takes it only while its tables are as they were.
A run with nothing written gives the same answer and reads none of the edge tables' rows; a write on any road (the
model's connection, the raw one, a cursor and a cursor's transaction, appends, updates, deletes, TRUNCATE, a table
dropped and made again, a temporary table or registered frame of the same name, the caller's own uncommitted
writes) makes the next run see the new edges, on both layouts, and a prepared statement run again after a write
does too. Each answer is checked against components computed here from what the tables hold."""
import contextlib
import io

import pandas as pd
import pytest

from dovra_duckdb import Model
from dovra_duckdb.reasoners.graph import Graph

NODES = [f"n{i:02d}" for i in range(12)]
# Components {n00..n03}, {n04, n05}, {n06..n08}; n09..n11 alone.
EDGES = [("e0", "n00", "n01"), ("e1", "n01", "n02"), ("e2", "n03", "n02"), ("e3", "n04", "n05"),
         ("e4", "n06", "n07"), ("e5", "n08", "n07"), ("e6", "n07", "n06")]
EDGE_SQL = {
    "default": ("SELECT s.target_id, d.target_id FROM edge e JOIN rel_edge_src_node s ON s.source_id = e.id "
                "JOIN rel_edge_dst_node d ON d.source_id = e.id"),
    "one table": "SELECT src_id, dst_id FROM link WHERE src_id IS NOT NULL AND dst_id IS NOT NULL",
}


def _model(layout):
    with contextlib.redirect_stdout(io.StringIO()):
        m = Model()
    raw = m.con.__dict__.get("_con", m.con)
    if layout == "default":
        g = Graph(m, directed=False, weighted=False)
        pr = Graph(m, directed=True, weighted=False)
        m.con.execute("SELECT 1")
        raw.executemany("INSERT INTO node VALUES (?)", [[n] for n in NODES])
        raw.executemany("INSERT INTO edge VALUES (?)", [[e] for e, _, _ in EDGES])
        raw.executemany("INSERT INTO rel_edge_src_node VALUES (?, ?)", [[e, s] for e, s, _ in EDGES])
        raw.executemany("INSERT INTO rel_edge_dst_node VALUES (?, ?)", [[e, d] for e, _, d in EDGES])
    else:
        from dovra_duckdb import String

        node = m.Concept("Node", identify_by={"id": String})
        link = m.Concept("Link")
        link.src = m.Property(f"{link} from {node:src}")
        link.dst = m.Property(f"{link} to {node:dst}")
        g, pr = (Graph(m, directed=directed, weighted=False, node_concept=node, edge_concept=link,
                       edge_src_relationship=link.src, edge_dst_relationship=link.dst)
                 for directed in (False, True))
        m.con.execute("SELECT 1")
        raw.executemany("INSERT INTO node VALUES (?)", [[n] for n in NODES])
        raw.executemany("INSERT INTO link VALUES (?, ?, ?)", [list(edge) for edge in EDGES])
    return m, raw, g, pr


def _components(con, layout):
    """Each node's component, numbered by the order of the components' least keys, from the tables as `con` reads
    them."""
    nodes = sorted(k for (k,) in con.execute("SELECT id FROM node").fetchall())
    parent = {n: n for n in nodes}

    def root(n):
        while parent[n] != n:
            parent[n] = parent[parent[n]]
            n = parent[n]
        return n

    for s, d in con.execute(EDGE_SQL[layout]).fetchall():
        if s in parent and d in parent:
            parent[root(s)] = root(d)
    least = {}
    for n in nodes:
        least.setdefault(root(n), n)
    rank = {r: i + 1 for i, r in enumerate(sorted(least, key=least.get))}
    return {n: rank[root(n)] for n in nodes}


def _ours(g):
    frame = g.weakly_connected_component().to_df()
    return dict(zip(frame.iloc[:, 0], frame.iloc[:, 1].astype(int)))


def _scores(pr):
    frame = pr.pagerank().to_df()
    return dict(zip(frame.iloc[:, 0], frame.iloc[:, 1]))


def _plan(m, g, relation=None):
    """The plan DuckDB makes for the components query (or `relation`'s) now, as text."""
    from dovra_duckdb.compiler.utils import get_pk_column

    relation = relation if relation is not None else g.weakly_connected_component()
    variables = [t.ref("var_" + str(i)) for i, t in enumerate(relation.column_types)]
    projections = [getattr(v, get_pk_column(v.concept)) if hasattr(v, "concept") else v for v in variables]
    sql = m.select(*projections).where(relation(*variables)).to_sql()
    raw = m.con.__dict__.get("_con", m.con)
    return sql, "\n".join(row[-1] for row in raw.execute("EXPLAIN " + sql).fetchall())


def _edge_table(layout):
    return "rel_edge_dst_node" if layout == "default" else "link"


def _add_edge(con, layout, e, s, d):
    """An edge from s to d, in one statement on a table the graph reads."""
    if layout == "default":
        con.execute("INSERT INTO edge (id) VALUES (?)", [e])
        con.execute("INSERT INTO rel_edge_src_node VALUES (?, ?)", [e, s])
        con.execute("INSERT INTO rel_edge_dst_node VALUES (?, ?)", [e, d])
    else:
        con.execute("INSERT INTO link (id, src_id, dst_id) VALUES (?, ?, ?)", [e, s, d])


def _cursor_transaction(m, raw, layout):
    cur = raw.cursor()
    cur.begin()
    _add_edge(cur, layout, "t1", "n02", "n04")
    cur.commit()


def _recreate(m, raw, layout):
    table = _edge_table(layout)
    raw.execute(f"CREATE TABLE lumo_saved AS SELECT * FROM {table}")
    raw.execute(f"DROP TABLE {table}")
    raw.execute(f"CREATE TABLE {table} AS SELECT * FROM lumo_saved")
    raw.execute(f"UPDATE {table} SET {'target_id' if layout == 'default' else 'dst_id'} = 'n09' "
                f"WHERE {'source_id' if layout == 'default' else 'id'} = 'e3'")


def _append(m, raw, layout):
    if layout == "default":
        raw.append("edge", pd.DataFrame({"id": ["a1"]}))
        raw.append("rel_edge_src_node", pd.DataFrame({"source_id": ["a1"], "target_id": ["n10"]}))
        raw.append("rel_edge_dst_node", pd.DataFrame({"source_id": ["a1"], "target_id": ["n11"]}))
    else:
        raw.append("link", pd.DataFrame({"id": ["a1"], "src_id": ["n10"], "dst_id": ["n11"]}))


def _retarget(m, raw, layout):
    if layout == "default":
        m.con.execute("UPDATE rel_edge_dst_node SET target_id = 'n11' WHERE source_id = 'e1'")
    else:
        m.con.execute("UPDATE link SET dst_id = 'n11' WHERE id = 'e1'")


# Each road changes the graph's components, then commits (or leaves the change where the next run sees it).
ROADS = {
    "model connection": lambda m, raw, layout: _add_edge(m.con, layout, "m1", "n00", "n09"),
    "raw connection": lambda m, raw, layout: _add_edge(raw, layout, "r1", "n05", "n06"),
    "cursor": lambda m, raw, layout: _add_edge(raw.cursor(), layout, "c1", "n10", "n00"),
    "cursor transaction": _cursor_transaction,
    "append": _append,
    "update": _retarget,
    "delete": lambda m, raw, layout: raw.execute(f"DELETE FROM {_edge_table(layout)} WHERE "
                                                 f"{'source_id' if layout == 'default' else 'id'} = 'e1'"),
    "truncate": lambda m, raw, layout: raw.execute(f"TRUNCATE {_edge_table(layout)}"),
    "node": lambda m, raw, layout: raw.execute("DELETE FROM node WHERE id = 'n07'"),
    "drop and create": _recreate,
    "temporary table": lambda m, raw, layout: raw.execute(
        f"CREATE TEMPORARY TABLE {_edge_table(layout)} AS SELECT * FROM {_edge_table(layout)} WHERE "
        f"{'source_id' if layout == 'default' else 'id'} <> 'e3'"),
    "registered frame": lambda m, raw, layout: raw.register(
        _edge_table(layout), raw.execute(f"SELECT * FROM {_edge_table(layout)} WHERE "
                                         f"{'source_id' if layout == 'default' else 'id'} <> 'e0'").df()),
}


@pytest.mark.parametrize("layout", ["default", "one table"])
@pytest.mark.parametrize("road", sorted(ROADS))
def test_a_write_on_any_road_is_seen(layout, road):
    m, raw, g, pr = _model(layout)
    first = _ours(g)
    assert first == _components(raw, layout)
    scores = _scores(pr)
    # Nothing written: the same answers, from the kept graph (the edge tables are not scanned at all).
    assert _ours(g) == first and _scores(pr) == scores
    sql, plan = _plan(m, g)
    assert _edge_table(layout) not in plan, plan
    ROADS[road](m, raw, layout)
    expected = _components(raw, layout)
    assert expected != first, "the road must change the components"
    assert _ours(g) == expected
    assert _scores(pr) != scores
    # The answer after the write is kept in its turn, and given again.
    assert _ours(g) == expected


@pytest.mark.parametrize("layout", ["default", "one table"])
def test_the_callers_uncommitted_writes_are_seen(layout):
    m, raw, g, _ = _model(layout)
    first = _ours(g)
    assert _ours(g) == first
    m.con.execute("BEGIN")
    _add_edge(m.con, layout, "u1", "n00", "n11")
    inside = _components(raw, layout)
    assert inside != first
    assert _ours(g) == inside
    assert _ours(g) == inside
    m.con.execute("ROLLBACK")
    assert _ours(g) == first
    # A transaction that has written nothing yet takes the kept graph, and sees its own write next.
    m.con.execute("BEGIN")
    assert _ours(g) == first
    _add_edge(m.con, layout, "u2", "n03", "n04")
    assert _ours(g) == _components(raw, layout) != first
    m.con.execute("COMMIT")
    assert _ours(g) == _components(raw, layout)


def test_a_prepared_statement_sees_writes_made_after_it_was_prepared():
    m, raw, g, _ = _model("default")
    sql, _ = _plan(m, g)
    first = dict(raw.execute(sql).fetchall())
    raw.execute("PREPARE lumo_components AS " + sql)
    assert dict(raw.execute("EXECUTE lumo_components").fetchall()) == first
    _add_edge(raw, "default", "p1", "n01", "n05")
    expected = _components(raw, "default")
    assert expected != first
    assert dict(raw.execute("EXECUTE lumo_components").fetchall()) == expected
    other = raw.cursor()
    _add_edge(other, "default", "p2", "n09", "n10")
    assert dict(raw.execute("EXECUTE lumo_components").fetchall()) == _components(raw, "default")


def test_the_kept_graphs_are_few():
    """Two graphs are kept per database, the most recently used; the directed and undirected graphs over the same
    tables share one."""
    m, raw, g, pr = _model("default")
    _ours(g)
    _scores(pr)
    one = raw.execute("SELECT lumo_graph_kept_bytes()").fetchone()[0]
    assert 0 < one < 1 << 20
    assert raw.execute("SELECT lumo_graph_kept_bytes()").fetchone()[0] == one


def test_the_keep_functions_refuse_bad_input():
    from lumo_support import connect_with_lumo

    import duckdb

    con = connect_with_lumo()
    con.execute("CREATE TABLE t AS SELECT 'n' || i AS k FROM range(3) r(i)")
    edges = "(values (1, 'a', 'a', null::double), (0, 'a', 'b', 1.0), (1, 'b', 'b', null)) as v(t, s, d, w)"
    cases = [
        ("select lumo_graph_kept(k, ['t']) from t", "constant name and a constant list"),
        ("select lumo_graph_kept('g', [k]) from t", "constant name and a constant list"),
        ("select lumo_graph_kept(null, ['t'])", "must not be NULL"),
        ("select lumo_graph_kept('g', ['t', null])", "must not be NULL"),
        ("select lumo_graph_kept('g', ['t'], [[k]]) from t", "constant name and a constant list"),
        ("select lumo_graph_kept('g', ['t'], [['k', null]])", "must not be NULL"),
        ("select lumo_graph_kept('g', ['t'], [null])", "must not be NULL"),
        ("select lumo_graph_kept('g', ['t'], null)", "must not be NULL"),
        (f"select lumo_graph_collect('degree', true, []::double[], 0, false, t, s, d, w, s) from {edges}",
         "must be a constant"),
    ]
    for sql, message in cases:
        with pytest.raises(duckdb.Error, match="lumo: .*" + message):
            con.sql(sql).fetchall()
    # Names that are no stored table, or none at all: the rows are read, and nothing is kept.
    assert con.sql("select lumo_graph_kept('g', ['no_such_table'])").fetchall() == [(True,)]
    assert con.sql("select lumo_graph_kept('g', [])").fetchall() == [(True,)]
    assert con.sql("select lumo_graph_kept('g', ['t'], [['k'], ['no_such_column']])").fetchall() == [(True,)]
    sql = (f"select lumo_graph_value(h, 'a') from (select lumo_graph_collect('degree', true, []::double[], 0, false, "
           f"t, s, d, w, 'g') as h from {edges})")
    assert con.sql(sql).fetchall() == [(1.0,)]
    assert con.sql(sql).fetchall() == [(1.0,)]
    assert con.sql("select lumo_graph_kept_bytes()").fetchall() == [(0,)]


def test_a_transaction_reads_its_own_snapshot_while_others_commit():
    """A transaction open before another connection's commit reads the graph as it began (the kept graph or its
    tables), and the next one reads the commit."""
    m, raw, g, _ = _model("default")
    sql, _ = _plan(m, g)
    first = dict(raw.execute(sql).fetchall())
    reader, writer = raw.cursor(), raw.cursor()
    reader.execute("BEGIN")
    assert dict(reader.execute(sql).fetchall()) == first
    _add_edge(writer, "default", "o1", "n09", "n10")
    assert dict(reader.execute(sql).fetchall()) == first
    assert dict(reader.execute(sql).fetchall()) == _components(reader, "default")
    reader.execute("COMMIT")
    after = dict(reader.execute(sql).fetchall())
    assert after == _components(raw, "default") != first
    assert dict(raw.execute(sql).fetchall()) == after


def _pagerank(con, layout):
    """Each node's PageRank, by networkx from the tables as `con` reads them (parallel edges kept)."""
    import networkx as nx

    nodes = [k for (k,) in con.execute("SELECT id FROM node").fetchall()]
    graph = nx.MultiDiGraph()
    graph.add_nodes_from(nodes)
    graph.add_edges_from((s, d) for s, d in con.execute(EDGE_SQL[layout]).fetchall() if s in graph and d in graph)
    return nx.pagerank(graph, alpha=0.85, tol=1e-12, max_iter=1000)


def _insert_and_delete(m, raw, layout):
    """A row in and out again, as the benchmark writes: two commits that rewrite the table, the same rows after."""
    table = "edge" if layout == "default" else "link"
    raw.execute(f"INSERT INTO {table} VALUES {('(?)' if layout == 'default' else '(?, NULL, NULL)')}", ["w1"])
    raw.execute(f"DELETE FROM {table} WHERE id = 'w1'")


def _insert_and_delete_among_row_groups(m, raw, layout):
    """Rows that make nothing fill more than one row group (too many to grow by: the graph is read again), then a row
    in and out again: the rows below the graph's end are read by several workers at once, and their marks added."""
    table = "edge" if layout == "default" else "link"
    raw.execute("SET threads = 4")
    raw.execute(f"INSERT INTO {table} SELECT 'f' || i{', NULL, NULL' if layout == 'one table' else ''} "
                "FROM range(250000) t(i)")
    yield
    _insert_and_delete(m, raw, layout)
    yield


def _parts_apart(m, raw, layout):
    """An edge whose parts come in separate commits (its end node last), each followed by a run."""
    if layout == "default":
        steps = ["INSERT INTO rel_edge_dst_node VALUES ('p1', 'q1')", "INSERT INTO edge VALUES ('p1')",
                 "INSERT INTO rel_edge_src_node VALUES ('p1', 'n09')", "INSERT INTO node VALUES ('q1')",
                 "INSERT INTO rel_edge_src_node VALUES ('p1', 'n00')"]
    else:
        steps = ["INSERT INTO link VALUES ('p1', 'n09', 'q1')", "INSERT INTO node VALUES ('q1')",
                 "INSERT INTO link VALUES ('p2', 'n00', 'q1')"]
    for step in steps:
        raw.execute(step)
        yield


def _appends_apart(m, raw, layout):
    for e, s, d in (("a1", "n09", "n10"), ("a2", "n10", "n04"), ("a3", "a0", "n11")):
        if s == "a0":
            raw.execute("INSERT INTO node VALUES ('a0')")  # a key before every other: the nodes are numbered anew
        _add_edge(raw, layout, e, s, d)
        yield


def _append_then_checkpoint(m, raw, layout):
    _add_edge(raw, layout, "k1", "n09", "n10")
    yield
    raw.execute("CHECKPOINT")
    _add_edge(raw, layout, "k2", "n10", "n11")
    yield


def _checkpoint_moves_rows(m, raw, layout):
    """Rows that make nothing deleted and compacted away by a checkpoint: a row appended then takes a row id below
    the end the graph noted."""
    table = "edge" if layout == "default" else "link"
    filler = "SELECT 'f' || i" + (", NULL, NULL" if layout == "one table" else "") + " FROM range(130000) t(i)"
    raw.execute(f"INSERT INTO {table} {filler}")
    yield
    raw.execute(f"DELETE FROM {table} WHERE id LIKE 'f%'")
    yield
    raw.execute("CHECKPOINT")
    _add_edge(raw, layout, "c1", "n09", "n00")
    yield


def _checkpoint_fills_a_deleted_place(m, raw, layout):
    """A kept edge deleted with the rest of its row group, which a checkpoint then drops, and as many rows appended
    as were deleted: the table holds as many rows below the graph's end as the graph read, but not the same ones."""
    table = "edge" if layout == "default" else "link"
    nulls = ", NULL, NULL" if layout == "one table" else ""
    raw.execute(f"INSERT INTO {table} SELECT 'f' || i{nulls} FROM range(122873) t(i)")  # the first row group, full
    _add_edge(raw, layout, "r1", "n09", "n10")
    raw.execute(f"INSERT INTO {table} SELECT 'h' || i{nulls} FROM range(2) t(i)")
    yield
    raw.execute(f"DELETE FROM {table} WHERE id = 'r1' OR id LIKE 'h%'")
    raw.execute("CHECKPOINT")
    raw.execute(f"INSERT INTO {table} SELECT 'g' || i{nulls} FROM range(3) t(i)")
    yield


def _delete_then_checkpoint(m, raw, layout):
    _add_edge(raw, layout, "d1", "n09", "n10")
    yield
    raw.execute(f"DELETE FROM {_edge_table(layout)} WHERE {'source_id' if layout == 'default' else 'id'} = 'e3'")
    raw.execute("CHECKPOINT")
    _add_edge(raw, layout, "d2", "n11", "n10")
    yield


def _note_column(layout):
    """The edge table, its key column and its column the graph does not read (made by `_add_note`)."""
    return ("edge", "id") if layout == "default" else ("link", "id")


def _add_note(raw, layout):
    table, _ = _note_column(layout)
    raw.execute(f"ALTER TABLE {table} ADD COLUMN note VARCHAR")


def _update_unread(m, raw, layout):
    """A column the graph does not read updated, in place: the rows the graph reads are as they were."""
    table, key = _note_column(layout)
    _add_note(raw, layout)
    yield
    raw.execute(f"UPDATE {table} SET note = 'seen' WHERE {key} = 'e1'")
    yield
    raw.cursor().execute(f"UPDATE {table} SET note = 'again' WHERE {key} IN ('e2', 'e3')")
    yield


def _update_unread_and_append(m, raw, layout):
    """An unread column updated and an edge appended in one commit: the graph grows by the edge."""
    table, key = _note_column(layout)
    _add_note(raw, layout)
    yield
    raw.execute("BEGIN")
    raw.execute(f"UPDATE {table} SET note = 'seen' WHERE {key} = 'e1'")
    _add_edge(raw, layout, "u1", "n09", "n10")
    raw.execute("COMMIT")
    yield


def _update_unread_and_more(m, raw, layout):
    """An unread column updated beside a change the graph must see: a read column in the same statement (one edge
    table), a kept edge deleted in the same commit, an unread column of a deleted edge's row."""
    table, key = _note_column(layout)
    _add_note(raw, layout)
    yield
    if layout == "default":
        raw.execute("UPDATE edge SET note = 'x' WHERE id = 'e1'")
        raw.execute("UPDATE rel_edge_dst_node SET target_id = 'n11' WHERE source_id = 'e1'")
    else:
        raw.execute("UPDATE link SET note = 'x', dst_id = 'n11' WHERE id = 'e1'")
    yield
    raw.execute("BEGIN")
    raw.execute(f"UPDATE {table} SET note = 'y' WHERE {key} = 'e2'")
    raw.execute(f"DELETE FROM {_edge_table(layout)} WHERE {'source_id' if layout == 'default' else 'id'} = 'e3'")
    raw.execute("COMMIT")
    yield
    raw.execute(f"DELETE FROM {table} WHERE {key} = 'e4'")
    raw.execute(f"UPDATE {table} SET note = 'z' WHERE {key} = 'e5'")
    yield


def _update_then_checkpoint(m, raw, layout):
    table, key = _note_column(layout)
    _add_note(raw, layout)
    yield
    raw.execute(f"UPDATE {table} SET note = 'seen' WHERE {key} = 'e1'")
    raw.execute("CHECKPOINT")
    yield
    _add_edge(raw, layout, "k1", "n09", "n10")
    yield


def _update_to_the_same_values(m, raw, layout):
    """Read columns set to the values they hold: in place, or (an indexed column) the row written again past the
    graph's end; then an edge appended after that."""
    if layout == "default":
        raw.execute("UPDATE rel_edge_dst_node SET target_id = target_id WHERE source_id = 'e1'")
        yield
        raw.execute("UPDATE edge SET id = id WHERE id IN ('e2', 'e4')")
    else:
        raw.execute("UPDATE link SET dst_id = dst_id WHERE id = 'e1'")
        yield
        raw.execute("UPDATE link SET id = id WHERE id IN ('e2', 'e4')")
    yield
    _add_edge(raw, layout, "s1", "n10", "n11")
    yield


def _written_again(m, raw, layout):
    """Kept rows deleted and written again as they were, in later commits (past the graph's end), then an edge
    appended."""
    table, key = ("rel_edge_src_node", "source_id") if layout == "default" else ("link", "id")
    rows = raw.execute(f"SELECT * FROM {table} WHERE {key} IN ('e1', 'e5')").fetchall()
    raw.execute(f"DELETE FROM {table} WHERE {key} IN ('e1', 'e5')")
    raw.executemany(f"INSERT INTO {table} VALUES ({', '.join('?' * len(rows[0]))})", rows)
    yield
    _add_edge(raw, layout, "s1", "n10", "n11")
    yield


def _update_read_column_and_back(m, raw, layout):
    """A read column changed, then set back in the next commit."""
    table, key, column = ("rel_edge_dst_node", "source_id", "target_id") if layout == "default" else \
        ("link", "id", "dst_id")
    raw.execute(f"UPDATE {table} SET {column} = 'n11' WHERE {key} = 'e1'")
    yield
    raw.execute(f"UPDATE {table} SET {column} = 'n02' WHERE {key} = 'e1'")
    yield


def _update_to_a_key_no_node_yet(m, raw, layout):
    """A read column pointed at a key that is no node (its edge waits for it), the node made, then the source end
    of another edge moved: each time the table is read again whole while the other tables' rows are taken."""
    table, key, column = ("rel_edge_dst_node", "source_id", "target_id") if layout == "default" else \
        ("link", "id", "dst_id")
    raw.execute(f"UPDATE {table} SET {column} = 'q1' WHERE {key} = 'e3'")
    yield
    raw.execute("INSERT INTO node VALUES ('q1')")
    yield
    table, column = ("rel_edge_src_node", "target_id") if layout == "default" else ("link", "src_id")
    raw.execute(f"UPDATE {table} SET {column} = 'n10' WHERE {key} = 'e4'")
    yield
    raw.execute(f"UPDATE {table} SET {column} = 'n06' WHERE {key} = 'e4'")
    _add_edge(raw, layout, "a1", "q1", "n11")
    yield


def _update_a_large_edge_table(m, raw, layout):
    """Many edges appended, then a read column updated: a bridge holds less than half the graph's rows and is read
    again alone; the one edge table holds more, and every table is read."""
    for i in range(40):
        _add_edge(raw, layout, f"b{i:02d}", NODES[i % 12], NODES[(i * 5 + 1) % 12])
    yield
    table, key, column = ("rel_edge_dst_node", "source_id", "target_id") if layout == "default" else \
        ("link", "id", "dst_id")
    raw.execute(f"UPDATE {table} SET {column} = 'n10' WHERE {key} IN ('e1', 'b07')")
    yield


def _update_among_row_groups(m, raw, layout):
    """Rows that make nothing fill more than one row group of each edge table (a bridge's rows without their edge
    row, edge rows without ends), then a bridge's rows in several row groups, one of an edge kept among them, pointed
    at a key that is no node yet: several workers read the bridge again, each meeting the new key."""
    raw.execute("SET threads = 4")
    if layout == "default":
        raw.execute("INSERT INTO edge SELECT 'g' || i FROM range(130000) t(i)")
        for bridge in ("rel_edge_src_node", "rel_edge_dst_node"):
            raw.execute(f"INSERT INTO {bridge} SELECT 'f' || i, 'n00' FROM range(130000) t(i)")
    else:
        raw.execute("INSERT INTO link SELECT 'f' || i, NULL, 'n00' FROM range(130000) t(i)")
    yield
    table, key, column = ("rel_edge_dst_node", "source_id", "target_id") if layout == "default" else \
        ("link", "id", "dst_id")
    raw.execute(f"UPDATE {table} SET {column} = 'q1' WHERE {key} IN ('f5', 'f129000', 'e1')")
    yield
    raw.execute("INSERT INTO node VALUES ('q1')")
    yield


def _update_rolled_back(m, raw, layout):
    """A read column changed in a transaction rolled back, on the model's connection and on a cursor."""
    table, key, column = ("rel_edge_dst_node", "source_id", "target_id") if layout == "default" else \
        ("link", "id", "dst_id")
    for con in (m.con, raw.cursor()):
        con.execute("BEGIN")
        con.execute(f"UPDATE {table} SET {column} = 'n11' WHERE {key} = 'e1'")
        con.execute("ROLLBACK")
        yield


def _one_step(road):
    def steps(m, raw, layout):
        road(m, raw, layout)
        yield
    return steps


# Writes after which the kept graph may grow (or must be read again), step by step: after each step the answers
# equal what the tables hold.
GROWTH = {
    "appends in several commits": _appends_apart,
    "edge parts in separate commits": _parts_apart,
    "append then checkpoint": _append_then_checkpoint,
    "delete then checkpoint": _delete_then_checkpoint,
    "a checkpoint moves rows": _checkpoint_moves_rows,
    "a checkpoint fills a deleted place": _checkpoint_fills_a_deleted_place,
    "insert and delete": _one_step(_insert_and_delete),
    "insert and delete among row groups": _insert_and_delete_among_row_groups,
    "update of an unread column": _update_unread,
    "update of an unread column and an append": _update_unread_and_append,
    "update then checkpoint": _update_then_checkpoint,
    "update of an unread column beside other changes": _update_unread_and_more,
    "update to the same values": _update_to_the_same_values,
    "rows deleted and written again": _written_again,
    "update of a read column and back": _update_read_column_and_back,
    "update rolled back": _update_rolled_back,
    "update of a read column to a key that is no node yet": _update_to_a_key_no_node_yet,
    "update of a read column of a large edge table": _update_a_large_edge_table,
    "update of a read column among row groups": _update_among_row_groups,
    **{road: _one_step(ROADS[road]) for road in ("update", "delete", "truncate", "node", "append", "cursor")},
}


def _fresh(raw, layout):
    """The answers of a model built anew from the rows the tables hold now: components and PageRank."""
    m, fresh, g, pr = _model(layout)
    for table in ("node", "edge", "rel_edge_src_node", "rel_edge_dst_node") if layout == "default" else ("node", "link"):
        columns = ", ".join(name for (name,) in fresh.execute(
            "SELECT column_name FROM duckdb_columns() WHERE table_name = ? ORDER BY column_index", [table]).fetchall())
        rows = raw.execute(f"SELECT {columns} FROM {table}").arrow()
        fresh.execute(f"DELETE FROM {table}")
        fresh.register("fresh_rows", rows)
        fresh.execute(f"INSERT INTO {table} SELECT * FROM fresh_rows")
        fresh.unregister("fresh_rows")
    return _ours(g), _scores(pr)


@pytest.mark.parametrize("layout", ["default", "one table"])
@pytest.mark.parametrize("road", sorted(GROWTH))
def test_a_kept_graph_grows_to_what_its_tables_hold(layout, road):
    m, raw, g, pr = _model(layout)
    assert _ours(g) == _components(raw, layout)
    for _ in GROWTH[road](m, raw, layout):
        assert _ours(g) == _components(raw, layout)
        expected = _pagerank(raw, layout)
        ours = dict(zip(*[c.tolist() for _, c in pr.pagerank(tolerance=1e-10, max_iter=1000).to_df().items()]))
        assert ours.keys() == expected.keys()
        assert max(abs(ours[k] - expected[k]) for k in ours) < 1e-6


@pytest.mark.parametrize("layout", ["default", "one table"])
@pytest.mark.parametrize("road, grows", [("appends in several commits", [True] * 3), ("insert and delete", [True]),
                                         ("insert and delete among row groups", [False, True]),
                                         ("delete", [False]),
                                         ("update", [True]),
                                         ("a checkpoint moves rows", [False] * 3),
                                         ("update of an unread column", [False, True, True]),
                                         ("update of an unread column and an append", [False, True]),
                                         ("update then checkpoint", [False, True, True]),
                                         ("update of an unread column beside other changes",
                                          [False, True, False, False]),
                                         ("update to the same values", [True, True, True]),
                                         ("rows deleted and written again", [True, True]),
                                         ("update of a read column and back",
                                          [True, True]),
                                         ("update rolled back", [True, True]),
                                         ("update of a read column to a key that is no node yet", [True] * 4),
                                         ("update of a read column of a large edge table",
                                          {"default": [True, True], "one table": [True, False]}),
                                         ("update of a read column among row groups",
                                          {"default": [False, True, True], "one table": [False, False, False]})])
def test_a_graph_grows_without_reading_its_tables(layout, road, grows):
    """Rows appended since, written and deleted again, or updated where the graph reads nothing (or to the values
    they held) are read from storage alone: the query scans no edge table. So is a bridge whose read column was
    updated, read again whole while the other tables' rows are taken as kept (a table holding more than half the
    graph's rows, like the one edge table here, is read with the rest instead). A kept row deleted, many rows
    appended, or rows appended that a checkpoint moved below the graph's end make the next run read every row. Each
    answer is a fresh model's over the same rows."""
    if isinstance(grows, dict):
        grows = grows[layout]
    m, raw, g, pr = _model(layout)
    _ours(g)
    for step, _ in enumerate(GROWTH[road](m, raw, layout)):
        _, plan = _plan(m, g)
        assert (("edge" if layout == "default" else "link") not in plan) == grows[step], (step, plan)
        components, scores = _fresh(raw, layout)
        assert _ours(g) == _components(raw, layout) == components
        ours = _scores(pr)
        assert ours.keys() == scores.keys()
        assert max(abs(ours[k] - scores[k]) for k in ours) < 1e-12


@pytest.mark.parametrize("edge_key", ["integer", "text", "long"])
def test_a_weighted_graph_in_parts_grows_as_its_parts_join(edge_key):
    """Weighted edges in parts, their rows appended a few at a time: an edge row whose ends came before it, ends
    whose edge row came before them, a second source for an edge kept (each pairing an edge), a new node first in
    key order, and weights read from the edge rows. After each commit the weighted PageRank is networkx's over the
    tables' join."""
    import random
    from collections import defaultdict

    import networkx as nx

    from dovra_duckdb import Float, Integer, String

    rng = random.Random(5)
    with contextlib.redirect_stdout(io.StringIO()):
        m = Model()
    node = m.Concept("Node", identify_by={"id": String})
    link = m.Concept("Link", identify_by={"id": Integer if edge_key == "integer" else String})
    link.src = m.Relationship(f"{link} starts at {node:src}")
    link.dst = m.Relationship(f"{link} ends at {node:dst}")
    link.weight = m.Property(f"{link} weighs {Float:weight}")
    pr = Graph(m, directed=True, weighted=True, node_concept=node, edge_concept=link, edge_src_relationship=link.src,
               edge_dst_relationship=link.dst, edge_weight_relationship=link.weight)
    m.con.execute("SELECT 1")
    raw = m.con.__dict__.get("_con", m.con)

    def key(i):
        return i * 7 + 3 if edge_key == "integer" else ("edge-number-%06d" % i if edge_key == "long" else "e%d" % i)

    keys = [f"n{i:03d}" for i in range(60)]
    raw.executemany("INSERT INTO node VALUES (?)", [[k] for k in keys])
    tables = {"link": [], "rel_link_src_node": [], "rel_link_dst_node": []}

    def insert(table, *row):
        raw.execute(f"INSERT INTO {table} VALUES ({', '.join('?' * len(row))})", list(row))
        tables[table].append(row)

    for i in range(200):
        insert("link", key(i), rng.choice([0.5, 1.0, 3.0]))
        insert("rel_link_src_node", key(i), rng.choice(keys))
        insert("rel_link_dst_node", key(i), rng.choice(keys))

    def update(table, edge, value):
        """The second column of the rows of `edge` set to `value`."""
        first, second = [name for (name,) in raw.execute(
            "SELECT column_name FROM duckdb_columns() WHERE table_name = ? ORDER BY column_index", [table]).fetchall()]
        raw.execute(f"UPDATE {table} SET {second} = ? WHERE {first} = ?", [value, edge])
        tables[table] = [(e, value if e == edge else v) for e, v in tables[table]]

    def check():
        weight = dict(tables["link"])
        ends = defaultdict(lambda: ([], []))
        for e, k in tables["rel_link_src_node"]:
            ends[e][0].append(k)
        for e, k in tables["rel_link_dst_node"]:
            ends[e][1].append(k)
        nodes = set(keys)
        graph = nx.MultiDiGraph()
        graph.add_nodes_from(nodes)
        graph.add_weighted_edges_from((s, d, weight[e]) for e, (ss, ds) in ends.items() if e in weight
                                      for s in ss for d in ds if s in nodes and d in nodes)
        expected = nx.pagerank(graph, alpha=0.85, tol=1e-12, weight="weight")
        frame = pr.pagerank(tolerance=1e-10, max_iter=1000).to_df()
        ours = dict(zip(frame.iloc[:, 0], frame.iloc[:, 1]))
        assert ours.keys() == expected.keys()
        assert max(abs(ours[k] - expected[k]) for k in ours) < 1e-6

    check()
    steps = [
        lambda: (insert("rel_link_src_node", key(300), "n001"), insert("rel_link_dst_node", key(300), "n002")),
        lambda: insert("link", key(300), 2.5),  # its ends came first
        lambda: insert("link", key(301), 4.0),
        lambda: insert("rel_link_src_node", key(301), "n003"),
        lambda: insert("rel_link_dst_node", key(301), "n004"),  # its edge row came first
        lambda: insert("rel_link_src_node", key(5), "n010"),  # a second source for an edge kept
        lambda: (keys.append("a00"), raw.execute("INSERT INTO node VALUES ('a00')"),
                 insert("link", key(302), 1.5), insert("rel_link_src_node", key(302), "a00"),
                 insert("rel_link_dst_node", key(302), "n000")),
        # Read columns updated: each table is read again whole, the others' rows taken as kept.
        lambda: update("link", key(7), 7.0),  # an edge row's weight
        lambda: update("rel_link_src_node", key(9), "n020"),
        lambda: update("rel_link_dst_node", key(301), "q00"),  # an end that is no node yet
        lambda: (keys.append("q00"), raw.execute("INSERT INTO node VALUES ('q00')")),
        lambda: (update("rel_link_dst_node", key(11), "n030"), insert("link", key(303), 0.5),
                 insert("rel_link_src_node", key(303), "n030"), insert("rel_link_dst_node", key(303), "q00")),
    ]
    for step in steps:
        step()
        _, plan = _plan(m, pr, pr.pagerank(tolerance=1e-10, max_iter=1000))
        assert "link" not in plan, plan  # the graph grows by the rows appended
        check()
