"""Magic sets through the model: a query naming one entity evaluates its rules for what that entity needs only, with
the same answer for it; the next query without a bound entity evaluates in full; shapes that growth cannot follow
soundly evaluate in full from the start."""
import pytest

import dovra_duckdb as dd
from dovra_duckdb import Float, Integer, Model


def raw_rows(m, sql):
    # The raw connection: a read through the model's connection would settle the rules first.
    return sorted(m.con._con.execute(sql).fetchall())


def no_magic_left(m):
    tables = raw_rows(m, "SELECT table_name FROM duckdb_tables() WHERE table_name ILIKE '%magic%'")
    return tables == [] and not [name for name in m._concepts if name.startswith("Magic_")]


def reachability(right_linear=True, chain=10):
    m = Model()
    Node = m.Concept("Node", identify_by={"id": Integer})
    Node.edge = m.Relationship(f"{Node} links to {Node:dst}")
    Node.reach = m.Relationship(f"{Node} reaches {Node:target}")
    # Two chains, 0 -> ... -> chain-1 and 1000 -> ... -> 1000+chain-1.
    edges = [(s + i, s + i + 1) for s in (0, 1000) for i in range(chain - 1)]
    m.con.execute("INSERT INTO node (id) SELECT range FROM range(?)", [1000 + chain])
    m.con.executemany("INSERT INTO rel_node_edge_node VALUES (?, ?)", [list(e) for e in edges])
    a, b, c = Node.ref("a"), Node.ref("b"), Node.ref("c")
    m.where(a.edge(b)).define(a.reach(b))
    if right_linear:
        m.where(a.edge(b), b.reach(c)).define(a.reach(c))
    else:
        m.where(a.reach(b), b.reach(c)).define(a.reach(c))  # joins through the relation being derived

    def bound(node):
        n, t = Node.ref("n"), Node.ref("t")
        return sorted(m.where(n.id == node, n.reach(t)).select(t.id).to_df().iloc[:, 0])

    def everything():
        s, t = Node.ref("s"), Node.ref("t")
        return len(m.where(s.reach(t)).select(s.id, t.id).to_df())

    full = sum(k * (k - 1) // 2 for k in (chain, chain))
    return m, bound, everything, "SELECT count(*) FROM rel_node_reach_node", list(range(5, chain)), full


def shortest_paths():
    m = Model()
    Node = m.Concept("Node", identify_by={"id": Integer})
    Node.edge = m.Relationship(f"{Node} links to {Node:dst} with {Float:w}")
    Node.dist = m.Property(f"{Node} has {Float:dist}")
    edges = [(0, 1, 2.0), (1, 2, 3.0), (0, 2, 7.0), (2, 3, 1.0), (3, 4, 5.0), (1, 4, 9.0), (5, 4, 1.0),
             (0, 6, 1.0), (6, 7, 1.0)]
    m.con.execute("INSERT INTO node (id) SELECT range FROM range(8)")
    m.con.executemany("INSERT INTO rel_node_edge_node VALUES (?, ?, ?)", [list(e) for e in edges])
    a, b, w = Node.ref("a"), Node.ref("b"), Float.ref("w")
    m.where(a.id == 0).define(a.dist(0.0))
    m.where(Node.edge(a, b, w)).define(b.dist(dd.min(a.dist + w)))

    def bound(node):
        n = Node.ref("n")
        return list(m.where(n.id == node).select(n.dist).to_df().iloc[:, 0])

    def everything():
        n = Node.ref("n")
        return len(m.where(n.dist >= 0).select(n.id, n.dist).to_df())

    return m, bound, everything, "SELECT count(dist) FROM node", [11.0], 7


def property_chain():
    m = Model()
    Item = m.Concept("Item", identify_by={"id": Integer})
    Item.next_id = m.Property(f"{Item} has {Integer:next_id}")
    Item.rank = m.Property(f"{Item} has {Integer:rank}")
    # Two chains: 0 -> 1 -> ... -> 9 and 20 -> ... -> 29; next_id points to the following item.
    m.con.executemany("INSERT INTO item (id, next_id) VALUES (?, ?)",
                      [[s + i, s + i + 1 if i < 9 else None] for s in (0, 20) for i in range(10)])
    p, p1, p2 = Item.ref("p"), Item.ref("p1"), Item.ref("p2")
    m.where(p.id == 0).define(p.rank(0))
    m.where(p.id == 20).define(p.rank(0))
    m.where(p1.next_id == p2.id).define(p2.rank(p1.rank + 1))

    def bound(item):
        n = Item.ref("n")
        return list(m.where(n.id == item).select(n.rank).to_df().iloc[:, 0])

    def everything():
        n = Item.ref("n")
        return len(m.where(n.rank >= 0).select(n.id, n.rank).to_df())

    return m, bound, everything, "SELECT count(rank) FROM item", [4], 20


# 4.0 names node 4 too: the magic set holds the id as the key column writes it.
@pytest.mark.parametrize("build, node", [(reachability, 4), (shortest_paths, 4), (shortest_paths, 4.0),
                                         (property_chain, 4)])
def test_a_bound_query_derives_what_its_entity_needs_and_the_next_read_derives_everything(build, node):
    m, bound, everything, count_sql, expected, full = build()
    assert bound(node) == expected
    derived = raw_rows(m, count_sql)[0][0]
    assert 0 < derived < full  # restricted: the other chain (or branch) was not derived
    assert m.datalog_dirty is True and m._datalog_data_dirty is True
    assert no_magic_left(m)
    assert all(not any("magic" in str(f) for f in r.query.filters) for r in m.datalog_rules)
    # Another bound entity is answered right too; then a read without a bound entity sees every derived row.
    assert bound(node) == expected
    assert everything() == full
    assert raw_rows(m, count_sql)[0][0] == full
    assert m.datalog_dirty is False
    # A clean model stays complete: a bound query does not restrict it again.
    assert bound(node) == expected
    assert raw_rows(m, count_sql)[0][0] == full and m.datalog_dirty is False


@pytest.mark.parametrize("build, nodes, magic", [(reachability, (5, 6, 1005), "Magic_Node_reach"),
                                                 (property_chain, (4, 24), "Magic_Item_rank")])
def test_each_restricted_run_registers_its_magic_concept_once(build, nodes, magic, monkeypatch):
    # The catalog pass before a run registers the model's whole share after clearing lumo's catalog: a magic
    # concept queued when the run made it is not issued before that clear as well. Each run with other bound
    # entities builds its own magic concept, so each registers one.
    from dovra_duckdb import catalog_batch

    m, bound, _everything, _count_sql, _expected, _full = build()
    issued = []
    emit = catalog_batch._emit

    def spy(con, fn, arity, rows):
        issued.extend((fn, row[0]) for row in rows)
        return emit(con, fn, arity, rows)

    monkeypatch.setattr(catalog_batch, "_emit", spy)
    for node in nodes:
        del issued[:]
        bound(node)
        registered = [name for fn, name in issued if fn == "lumo_register_concept" and name.startswith("Magic_")]
        assert registered == [magic], node
        assert no_magic_left(m)


def _non_linear():
    return reachability(right_linear=False)


def _deep_chain():
    return reachability(chain=130)  # growth would need more than 100 steps


def _fk_relation():
    # A concept-valued property stored as a key column: the growth's edge statement cannot read it.
    m = Model()
    Item = m.Concept("Item", identify_by={"id": Integer})
    Item.next = m.Property(f"{Item} has {Item:next}")
    Item.rank = m.Property(f"{Item} has {Integer:rank}")
    m.con.executemany("INSERT INTO item (id, next_id) VALUES (?, ?)",
                      [[s + i, s + i + 1 if i < 9 else None] for s in (0, 20) for i in range(10)])
    p, p1, p2 = Item.ref("p"), Item.ref("p1"), Item.ref("p2")
    m.where(p.id == 0).define(p.rank(0))
    m.where(p1.next(p2)).define(p2.rank(p1.rank + 1))

    def bound(item):
        n = Item.ref("n")
        return list(m.where(n.id == item).select(n.rank).to_df().iloc[:, 0])

    return m, bound, None, "SELECT count(rank) FROM item", [4], 10


def _read_through_another_variable():
    m, _bound, everything, count_sql, _expected, full = reachability()
    Node = m._concepts["Node"]

    def bound(node):
        n, t, u = Node.ref("n"), Node.ref("t"), Node.ref("u")
        # t's own reach is read too: restricting to n's entities would lose it.
        return sorted(set(m.where(n.id == node, n.edge(t), t.reach(u)).select(u.id).to_df().iloc[:, 0]))

    return m, bound, everything, count_sql, list(range(6, 10)), full


def _entity_head():
    m, bound, everything, count_sql, expected, full = reachability()
    Node = m._concepts["Node"]
    Far = m.Concept("Far", identify_by={"fid": Integer})
    a, b = Node.ref("a"), Node.ref("b")
    m.where(a.reach(b)).define(Far.new(fid=b.id))  # reads the closure: it must not see a partial one
    return m, bound, everything, count_sql, expected, full


@pytest.mark.parametrize("build, node", [(_non_linear, 4), (_deep_chain, 4), (_fk_relation, 4),
                                         (_read_through_another_variable, 4), (_entity_head, 4)])
def test_shapes_the_growth_cannot_follow_soundly_evaluate_in_full(build, node):
    m, bound, _everything, count_sql, expected, full = build()
    assert bound(node) == expected
    assert raw_rows(m, count_sql)[0][0] == full
    assert m.datalog_dirty is False
    assert no_magic_left(m)


def test_a_model_with_requirements_evaluates_in_full():
    m, bound, _everything, count_sql, expected, full = reachability()
    Node = m._concepts["Node"]
    n = Node.ref("n")
    m.require(n.id >= 0)
    m.datalog_dirty = True
    assert bound(4) == expected
    assert raw_rows(m, count_sql)[0][0] == full


@pytest.mark.parametrize("opening", ["execute", "begin"])
def test_a_transaction_opened_after_a_restricted_query_reads_the_full_relation(opening):
    m, bound, everything, count_sql, _, full = reachability()
    bound(5)
    assert raw_rows(m, count_sql)[0][0] < full  # the bound query restricted its evaluation
    if opening == "execute":
        m.con.execute("BEGIN")
    else:
        m.con.begin()
    assert everything() == full
    m.con.execute("COMMIT")


def test_a_rule_joining_two_atoms_both_ways():
    import random

    rng = random.Random(7)
    for _ in range(6):
        m = Model()
        Node = m.Concept("Node", identify_by={"id": Integer})
        Node.edge = m.Relationship(f"{Node} links to {Node:dst}")
        Node.mutual = m.Relationship(f"{Node} is mutual with {Node:other}")
        m.con.execute("INSERT INTO node (id) SELECT range FROM range(5)")
        edges = {(rng.randrange(5), rng.randrange(5)) for _ in range(8)}
        m.con.executemany("INSERT INTO rel_node_edge_node VALUES (?, ?)", [list(e) for e in sorted(edges)])
        a, b = Node.ref("a"), Node.ref("b")
        m.where(a.edge(b), b.edge(a)).define(a.mutual(b))
        n, t = Node.ref("n"), Node.ref("t")
        assert list(m.where(n.id == 0).select(n.id).to_df().iloc[:, 0]) == [0]
        got = sorted(m.where(n.id == 0, n.mutual(t)).select(t.id).to_df().iloc[:, 0])
        assert got == sorted(y for x, y in edges if x == 0 and (y, x) in edges)
        assert no_magic_left(m)
        everything = m.where(a.mutual(b)).select(a.id.alias("s"), b.id.alias("t")).to_df()
        assert set(map(tuple, everything.itertuples(index=False))) == {(x, y) for x, y in edges if (y, x) in edges}
