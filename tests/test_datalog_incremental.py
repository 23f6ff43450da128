"""Rules evaluated again after writes (from the change when rows were only appended, in full otherwise) agree with
a plain-Python fixpoint after every step of random write sequences: inserts, deletes, updates, upserts, new nodes, commits
and rollbacks, over integer, text and composite keys, for a set relation (reachability) and the tropical semiring
(shortest distances)."""
import random

import pandas as pd
import pytest

import dovra_duckdb as dd
from dovra_duckdb import Float, Integer, Model, String

from datalog_support import STRANGER, add_nodes, node_model
from lumo_support import closure


def distances(edges, source):
    best = {source: 0.0}
    for _ in range(len(edges) + 1):
        for a, b, w in edges:
            if a in best and (b not in best or best[a] + w < best[b]):
                best[b] = best[a] + w
    return best


class Graph:
    """A model over one node concept keyed three ways, with reachability and distance rules, and its oracle."""

    def __init__(self, key_kind):
        self.m = m = Model()
        self.kind = key_kind
        if key_kind == "integer":
            Node = m.Concept("Node", identify_by={"id": Integer})
        elif key_kind == "text":
            Node = m.Concept("Node", identify_by={"id": String})
        else:
            Node = m.Concept("Node", identify_by={"x": Integer, "y": String})
        Node.edge = m.Relationship(f"{Node} links to {Node:dst} with {Float:w}")
        Node.reach = m.Relationship(f"{Node} reaches {Node:target}")
        Node.dist = m.Property(f"{Node} has {Float:dist}")
        self.keys = []
        for i in range(6):
            self.add_node(i)
        a, b, c, w = Node.ref("a"), Node.ref("b"), Node.ref("c"), Float.ref("w")
        m.where(Node.edge(a, b, w)).define(a.reach(b))
        m.where(a.reach(b), Node.edge(b, c, w)).define(a.reach(c))
        source = a.id == self.keys[0] if key_kind != "composite" else (a.x == 0)
        m.where(source).define(a.dist(0.0))
        m.where(Node.edge(a, b, w)).define(b.dist(dd.min(a.dist + w)))

    def add_node(self, i):
        if self.kind == "integer":
            key = i
            self.m.con.execute("INSERT INTO node (id) VALUES (?)", [key])
        elif self.kind == "text":
            key = ["n0", "NULL", "None", "a b", "'q'", ""][i] if i < 6 else f"n{i}"
            self.m.con.execute("INSERT INTO node (id) VALUES (?)", [key])
        else:
            self.m.con.execute("INSERT INTO node (x, y) VALUES (?, ?)", [i, "s" if i % 2 else "t"])
            key = self.m.con.execute("SELECT id FROM node WHERE x = ?", [i]).fetchone()[0]
        self.keys.append(key)

    def edges(self):
        return self.m.con.execute("SELECT source_id, target_id, w FROM rel_node_edge_node").fetchall()

    def check(self):
        self.m.flush_and_evaluate()
        con = self.m.con
        edges = self.edges()
        got_reach = set(con.execute("SELECT source_id, target_id FROM rel_node_reach_node").fetchall())
        assert got_reach == closure(edges)
        assert con.execute("SELECT COUNT(*) FROM rel_node_reach_node").fetchone()[0] == len(got_reach)
        got_dist = dict(con.execute("SELECT id, dist FROM node WHERE dist IS NOT NULL").fetchall())
        assert got_dist == pytest.approx(distances(edges, self.keys[0]))


def random_step(g, rnd):
    con = g.m.con
    edges = g.edges()
    op = rnd.choice(["insert", "insert", "insert", "insert", "delete", "update", "node", "commit", "rollback",
                     "upsert"])
    if op == "insert" or (op in ("delete", "update", "upsert") and not edges):
        rows = [[rnd.choice(g.keys), rnd.choice(g.keys), float(rnd.randint(1, 9))] for _ in range(rnd.randint(1, 3))]
        con.executemany("INSERT OR IGNORE INTO rel_node_edge_node VALUES (?, ?, ?)", rows)
    elif op == "delete":
        a, b, _ = rnd.choice(edges)
        con.execute("DELETE FROM rel_node_edge_node WHERE source_id = ? AND target_id = ?", [a, b])
    elif op == "update":
        a, b, _ = rnd.choice(edges)
        con.execute("UPDATE rel_node_edge_node SET w = ? WHERE source_id = ? AND target_id = ?",
                    [float(rnd.randint(1, 9)), a, b])
    elif op == "upsert":
        a, b, _ = rnd.choice(edges)
        con.execute("INSERT OR REPLACE INTO rel_node_edge_node VALUES (?, ?, ?)", [a, b, float(rnd.randint(1, 9))])
    elif op == "node":
        g.add_node(len(g.keys))
        con.execute("INSERT OR IGNORE INTO rel_node_edge_node VALUES (?, ?, 1.0)", [rnd.choice(g.keys), g.keys[-1]])
    else:
        keys_before = list(g.keys)
        con.execute("BEGIN")
        con.execute("INSERT OR IGNORE INTO rel_node_edge_node VALUES (?, ?, 2.0)", [rnd.choice(g.keys), rnd.choice(g.keys)])
        g.check()  # evaluated inside the transaction
        con.execute(op.upper())
        g.keys = keys_before


@pytest.mark.parametrize("key_kind", ["integer", "text", "composite"])
def test_reevaluation_agrees_with_a_plain_fixpoint_after_random_writes(key_kind):
    rnd = random.Random(37 + len(key_kind))
    g = Graph(key_kind)
    g.check()
    for _ in range(16):
        random_step(g, rnd)
        g.check()


def test_tables_of_the_same_names_in_an_attached_database_leave_the_rules_reading_their_own():
    """A database attached under a name listed before the model's holds tables named as the model's, with other
    columns and keys: each evaluation still reads the definitions of the tables its statements read, so an updated
    edge weight is never missed."""
    rnd = random.Random(41)
    g = Graph("integer")
    con = g.m.con
    con.execute("ATTACH ':memory:' AS aaa")
    con.execute("CREATE TABLE aaa.rel_node_edge_node (source_id BIGINT PRIMARY KEY, target_id BIGINT)")
    con.execute("CREATE TABLE aaa.node (id VARCHAR PRIMARY KEY)")
    con.executemany("INSERT INTO rel_node_edge_node VALUES (?, ?, 5.0)", [[i, i + 1] for i in range(5)])
    g.check()
    con.execute("UPDATE rel_node_edge_node SET w = 1.0 WHERE source_id = 0")
    g.check()
    for _ in range(16):
        random_step(g, rnd)
        g.check()


VALUE_RULES = {
    # name: (aggregate, rule value, seed value, oracle's better, oracle's combine)
    "shortest": (dd.min, lambda a, w: a.dist + w, 0.0, lambda x, y: x < y, lambda d, w: d + w),
    "widest": (dd.max, lambda a, w: dd.least(a.dist, w), 100.0, lambda x, y: x > y, lambda d, w: min(d, w)),
}


def best_values(edges, nodes, source, start, better, combine):
    """Bellman-Ford over nodes only: what the rules derive (every variable is a node)."""
    best = {source: start} if source in nodes else {}
    for _ in range(len(edges) + 1):
        for a, b, w in edges:
            if a in best and b in nodes:
                value = combine(best[a], w)
                if b not in best or better(value, best[b]):
                    best[b] = value
    return best


@pytest.mark.parametrize("semiring", sorted(VALUE_RULES))
@pytest.mark.parametrize("key_kind", ["integer", "text"])
def test_values_from_appended_rows_agree_with_a_plain_fixpoint(key_kind, semiring):
    """Only appends: each evaluation after the first runs from the change, whose improvements spread over long
    chains (many rounds of the value relation), through edges to keys that are no nodes until one is appended."""
    m, Node = node_model(key_kind)
    Node.edge = m.Relationship(f"{Node} links to {Node:dst} with {Float:w}")
    Node.dist = m.Property(f"{Node} has {Float:dist}")
    keys = add_nodes(m, key_kind, 12)
    aggregate, value, start, better, combine = VALUE_RULES[semiring]
    a, b, w = Node.ref("a"), Node.ref("b"), Float.ref("w")
    m.where(a.id == keys[0]).define(a.dist(start))
    m.where(Node.edge(a, b, w)).define(b.dist(aggregate(value(a, w))))
    rnd = random.Random(f"appended/{key_kind}/{semiring}")
    nodes = list(keys)
    ends = nodes + [STRANGER[key_kind]]
    # A long chain of heavy (or narrow) edges first, which later appended shortcuts improve along its length.
    chain = {(keys[i], keys[i + 1]): (9.0 if semiring == "shortest" else 2.0) for i in range(len(keys) - 1)}
    m.con.executemany("INSERT INTO rel_node_edge_node VALUES (?, ?, ?)", [[x, y, c] for (x, y), c in chain.items()])

    def check():
        m.flush_and_evaluate()
        edges = m.con.execute("SELECT source_id, target_id, w FROM rel_node_edge_node").fetchall()
        want = best_values(edges, set(nodes), keys[0], start, better, combine)
        got = dict(m.con.execute("SELECT id, dist FROM node WHERE dist IS NOT NULL").fetchall())
        assert got == pytest.approx(want)

    check()
    for step in range(14):
        have = {tuple(r) for r in m.con.execute("SELECT source_id, target_id FROM rel_node_edge_node").fetchall()}
        rows = {(rnd.choice(ends), rnd.choice(ends)): float(rnd.randint(1, 9)) for _ in range(rnd.randint(1, 3))}
        rows = [[x, y, c] for (x, y), c in rows.items() if (x, y) not in have]
        if step == 9:  # the stranger becomes a node: edges to and from it count from now on
            m.con.execute("INSERT INTO node (id) VALUES (?)", [STRANGER[key_kind]])
            nodes.append(STRANGER[key_kind])
        if step % 5 == 3:  # appended and evaluated inside the caller's transaction, then committed or not
            m.con.execute("BEGIN")
            if rows:
                m.con.executemany("INSERT INTO rel_node_edge_node VALUES (?, ?, ?)", rows)
            check()
            m.con.execute("COMMIT" if step % 2 else "ROLLBACK")
        elif rows:
            m.con.executemany("INSERT INTO rel_node_edge_node VALUES (?, ?, ?)", rows)
        if step % 3 != 2:  # otherwise several appends in a row before one evaluation
            check()
    check()


def test_the_iteration_cap_stops_a_value_relation_from_the_change():
    m = Model()
    Node = m.Concept("Node", identify_by={"id": Integer})
    Node.edge = m.Relationship(f"{Node} links to {Node:dst} with {Float:w}")
    Node.dist = m.Property(f"{Node} has {Float:dist}")
    raw = m.con.__dict__["_con"]  # settings that must not evaluate the dirty rules first
    m.con.executemany("INSERT INTO node (id) VALUES (?)", [[i] for i in range(12)])
    m.con.executemany("INSERT INTO rel_node_edge_node VALUES (?, ?, 5.0)", [[i, i + 1] for i in range(11)])
    a, b, w = Node.ref("a"), Node.ref("b"), Float.ref("w")
    m.where(a.id == 0).define(a.dist(0.0))
    m.where(Node.edge(a, b, w)).define(b.dist(dd.min(a.dist + w)))
    m.flush_and_evaluate()
    before = dict(raw.execute("SELECT id, dist FROM node").fetchall())
    assert before == {i: 5.0 * i for i in range(12)}
    # A shortcut to node 2 improves the ten nodes from there on: the first round, then one per node after it, then
    # one that changes nothing.
    raw.execute("SET lumo_datalog_max_iterations = 10")
    m.con.execute("INSERT INTO rel_node_edge_node VALUES (0, 2, 1.0)")
    with pytest.raises(Exception, match="did not converge within 10 iterations"):
        m.flush_and_evaluate()
    assert dict(raw.execute("SELECT id, dist FROM node").fetchall()) == before
    raw.execute("SET lumo_datalog_max_iterations = 11")
    m.flush_and_evaluate()
    assert dict(raw.execute("SELECT id, dist FROM node").fetchall()) == {0: 0.0, 1: 5.0, **{i: 5.0 * i - 9.0 for i in range(2, 12)}}



def _shop():
    """Customers with text beside the facts the rules read, their orders, and three rules over them."""
    m = Model()
    Customer = m.Concept("Customer", identify_by={"cid": Integer})
    Customer.name = m.Property(f"{Customer} is named {String:name}")
    Customer.score = m.Property(f"{Customer} scores {Integer:score}")
    Customer.tier = m.Property(f"{Customer} has tier {String:tier}")
    Customer.vip = m.Property(f"{Customer} is a VIP {dd.Boolean:vip}")
    Customer.keen = m.Property(f"{Customer} is keen {dd.Boolean:keen}")
    Customer.level = m.Property(f"{Customer} is at level {String:level}")
    Order = m.Concept("Order", identify_by={"oid": Integer})
    Order.customer = m.Property(f"{Order} is placed by {Customer:customer}")
    Order.total = m.Property(f"{Order} totals {Integer:total}")
    Order.note = m.Property(f"{Order} carries {String:note}")
    o = Order.ref()
    m.where(dd.sum(o.total).per(Customer).where(o.customer == Customer) > 10).define(Customer.vip(True))
    m.where(Customer.score > 5).define(Customer.keen(True))
    m.where(Customer.score > 0).define(Customer.level(Customer.tier | "basic"))
    raw = m.con.__dict__.get("_con", m.con)
    raw.execute("INSERT INTO customer (cid, name, score, tier) VALUES (1, 'ann', 7, 'gold'), (2, 'bo', 3, NULL), "
                "(3, 'cy', 9, 'silver')")
    raw.execute("""INSERT INTO "order" (oid, customer_id, total, note) VALUES (1, 1, 8, 'a'), (2, 1, 5, 'b'),
                   (3, 2, 20, 'c'), (4, 3, 1, 'd')""")
    return m, Customer, raw


def _shop_expected(raw):
    """What the three rules derive from the rows the tables hold now, worked out here."""
    customers = raw.execute("SELECT cid, score, tier FROM customer").fetchall()
    spent = {}
    for cid, total in raw.execute('SELECT customer_id, total FROM "order"').fetchall():
        if cid is not None and total is not None:
            spent[cid] = spent.get(cid, 0) + total
    return sorted((cid, spent.get(cid, 0) > 10 or None, (score is not None and score > 5) or None,
                   (tier or "basic") if score is not None and score > 0 else None) for cid, score, tier in customers)


@pytest.mark.parametrize("writes", [
    ["UPDATE customer SET name = 'zed' WHERE cid = 2"],  # a column no rule reads
    ['UPDATE "order" SET note = NULL'],
    ["UPDATE customer SET score = 2 WHERE cid = 1", "UPDATE customer SET name = 'q' WHERE cid = 3"],
    ["UPDATE customer SET tier = NULL WHERE cid = 1"],
    ['UPDATE "order" SET total = 1 WHERE oid = 3'],
    ['UPDATE "order" SET customer_id = 3 WHERE oid = 3'],
    ["UPDATE customer SET vip = NULL, keen = NULL, level = 'x'"],  # derived values overwritten by hand
    ['TRUNCATE "order"', "UPDATE customer SET name = NULL"],
    ["DELETE FROM customer WHERE cid = 1", "INSERT INTO customer (cid, name, score) VALUES (4, 'di', 6)"],
    ["UPDATE customer SET score = NULL WHERE cid = 3", "UPDATE customer SET score = 1 WHERE cid = 3"],
    ['INSERT INTO "order" (oid, customer_id, total, note) VALUES (5, 2, 0, \'e\')', "UPDATE customer SET name = 'w'"],
])
def test_rules_stay_right_after_raw_writes_to_columns_they_read_and_columns_they_do_not(writes):
    m, Customer, raw = _shop()
    query = m.select(Customer.cid, Customer.vip, Customer.keen, Customer.level)

    def answer():
        return sorted(tuple(None if v is False or pd.isna(v) else v for v in row)
                      for row in query.to_df().astype(object).itertuples(index=False, name=None))

    assert answer() == _shop_expected(raw)
    for sql in writes:
        raw.execute(sql)
        assert answer() == _shop_expected(raw), sql
        stored = sorted(m.con.execute("SELECT cid, vip, keen, level FROM customer").fetchall())
        assert stored == _shop_expected(raw), sql
