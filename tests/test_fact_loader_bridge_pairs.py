"""Bridge rows of relationship facts sent as list parameters: a random differential run against a plain-Python model
of the expected rows and graph-cache notices, and against the same facts written as statement text."""
import contextlib
import io
import random

import duckdb
import numpy as np
import pytest

import dovra_duckdb.loader as loader
import dovra_duckdb.loader_fk as loader_fk
import dovra_duckdb.loader_relation as loader_relation
from dovra_duckdb import Integer, Model, String
from dovra_duckdb.loader import load_facts
from dovra_duckdb.relationship import JoinTable

INTS = [0, 1, 2, -3, 2 ** 40]
TEXTS = ["NULL", "None", "", "o'k", "a\x00b", "x", '"q"', "5", " "]
# relationship: (bridge table, source pool, target pool, stored target prefix)
RELATIONS = {
    "knows": ("rel_p_knows_p", INTS, INTS, None),
    "tag": ("rel_p_tag_t", INTS, TEXTS, None),
    "near": ("rel_t_near_t", TEXTS, TEXTS, None),
    "link": ("links", INTS, TEXTS + INTS, "T:"),
}


def world():
    with contextlib.redirect_stdout(io.StringIO()):
        m = Model()
    P = m.Concept("P", identify_by={"pid": Integer})
    T = m.Concept("T", identify_by={"tid": String})
    P.knows = m.Relationship(f"{P} knows {P}")
    P.tag = m.Relationship(f"{P} tagged {T}")
    T.near = m.Relationship(f"{T} near {T}")
    P.link = m.Relationship(f"{P} links {T}", mapped_to=JoinTable("links", "s", "t", target_qualified=True))
    m.P, m.T = P, T
    # Every key a fact here names is an entity (a link to a key no entity has is refused).
    m.con.executemany("INSERT INTO p (pid) VALUES (?)", [[k] for k in sorted(set(INTS) | {1, 2, 3, 4, 5, 7})])
    m.con.executemany("INSERT INTO t (tid) VALUES (?)", [[k] for k in set(TEXTS) | {str(k) for k in INTS} | {"a", "'", "4"}])
    return m


def fact(m, name, s, t):
    src = m.T if name == "near" else m.P
    tgt = m.P if name == "knows" else m.T
    src_key, tgt_key = ("tid" if src is m.T else "pid"), ("tid" if tgt is m.T else "pid")
    return getattr(src, name)(src.lookup(**{src_key: s}), tgt.lookup(**{tgt_key: t}))


def tables(m):
    return {table: sorted(m.con.execute(f'SELECT * FROM "{table}"').fetchall(), key=repr)
            for table, *_ in RELATIONS.values()}


class Notices:
    """The graph-cache notices a load sends, each statement run against a recording lumo_add_edge."""

    def __init__(self, monkeypatch):
        self.seen = set()
        self.con = duckdb.connect()

        def add(relation, column, key, source, target):
            self.seen.add((relation, column, key, source, target))
            return True

        self.con.create_function("lumo_add_edge", add, ["VARCHAR"] * 5, "BOOLEAN")
        monkeypatch.setattr(loader, "sync_edge_cache", lambda model, sql, params: self.con.execute(sql, params))


def random_facts(rng, n):
    """(facts as (relationship, source key, target key), the rows they add by table, the notices they send)."""
    facts, expected, notices = [], {t: set() for t, *_ in RELATIONS.values()}, set()
    for _ in range(n):
        name = rng.choice(sorted(RELATIONS))
        table, sources, targets, prefix = RELATIONS[name]
        s, t = rng.choice(sources), rng.choice(targets)
        if type(s) is int and rng.random() < 0.3:
            s = np.int64(s)
        facts.append((name, s, t))
        stored_t = prefix + str(t) if prefix else t
        expected[table].add((int(s) if type(s) is not str else s, stored_t))
        src_key, tgt_key = ("s", "t") if name == "link" else ("source_id", "target_id")
        notices.add((table, src_key, tgt_key, str(s), str(t)))
        notices.add((table, tgt_key, src_key, str(t), str(s)))
    return facts, {k: sorted(v, key=repr) for k, v in expected.items()}, notices


@pytest.mark.parametrize("seed", [1, 2, 3])
def test_bridge_pairs_match_the_model_and_the_text_road(seed, monkeypatch):
    rng = random.Random(seed)
    by_params, by_text = world(), world()
    expected_rows = {t: [] for t, *_ in RELATIONS.values()}
    roads = []
    monkeypatch.setattr(loader_fk, "write_bridge_pairs",
                        lambda *a, write=loader_fk.write_bridge_pairs: roads.append(write(*a)) or roads[-1])
    for _load in range(3):
        facts, rows, notices = random_facts(rng, rng.randint(1, 40))
        for table, pairs in rows.items():
            expected_rows[table] = sorted(set(expected_rows[table]) | set(pairs), key=repr)
        sent = Notices(monkeypatch)
        roads.clear()
        load_facts(by_params, [fact(by_params, *f) for f in facts])
        # Every key here is a plain value of its column's kind: each table's pairs went as list parameters.
        assert roads and all(roads)
        assert tables(by_params) == expected_rows
        assert sent.seen == notices
        # The same facts on the statement-text road (every pair treated as not plain).
        with monkeypatch.context() as text_road:
            text_road.setattr(loader_relation, "bridge_pair_values", lambda *a: None)
            sent_text = Notices(text_road)
            load_facts(by_text, [fact(by_text, *f) for f in facts])
            assert sent_text.seen == sent.seen
        assert tables(by_text) == tables(by_params)


REFUSALS = [
    ("a NULL key", lambda m: fact(m, "knows", 1, None), "NOT NULL constraint failed"),
    ("a text for an integer key", lambda m: fact(m, "knows", 1, "x"), "Could not convert string 'x' to INT64"),
]


@pytest.mark.parametrize("bad,message", [c[1:] for c in REFUSALS], ids=[c[0] for c in REFUSALS])
def test_a_refused_pair_leaves_every_table_as_it_was(bad, message):
    m = world()
    load_facts(m, [fact(m, "knows", 1, 2), fact(m, "link", 1, "a")])
    before = tables(m)
    good = [fact(m, "knows", 3, 4), fact(m, "tag", 3, "NULL"), fact(m, "link", 3, 4), fact(m, "near", "", "'")]
    with pytest.raises(duckdb.Error, match=message):
        load_facts(m, good + [bad(m)] + good)
    assert tables(m) == before
    # A text key of an integer column is cast, as the statement text casts it; its table's pairs all go as text.
    load_facts(m, good * 2 + [fact(m, "knows", 5, "7")])
    assert tables(m)["rel_p_knows_p"] == [(1, 2), (3, 4), (5, 7)]
    assert tables(m)["links"] == [(1, "T:a"), (3, "T:4")]
