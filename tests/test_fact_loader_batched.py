"""Entity creations with relationship fields given by lookups: one define of many facts writes each bridge table
in one statement, with the same rows, refusals and graph-cache edges as facts written one at a time."""
import contextlib
import io
import random

import pytest

from dovra_duckdb import Integer, Model, String
from dovra_duckdb.loader import load_facts


def _model():
    with contextlib.redirect_stdout(io.StringIO()):
        m = Model()
    Node = m.Concept("Node", identify_by={"id": Integer})
    Node.label = m.Property(f"{Node} has {String:label}")
    Link = m.Concept("Link")
    Link.src = m.Relationship(f"{Link} has src {Node}")
    Link.dst = m.Relationship(f"{Link} has dst {Node}")
    Link.w = m.Property(f"{Link} has {Integer:w}")
    load_facts(m, [Node.new(id=i, label="dup" if i in (7, 8) else f"n{i}") for i in range(10)])
    return m, Node, Link


def _pairs(m, Link):
    link = Link.ref("l")
    return sorted((r[0], r[1], r[2]) for r in m.select(link.src.id, link.dst.id, link.w).to_df().itertuples(
        index=False))


def test_many_links_in_one_define_equal_links_defined_one_by_one():
    rng = random.Random(3)
    facts = [(rng.randrange(10), rng.randrange(10), rng.randrange(4)) for _ in range(300)]
    together, Node, Link = _model()
    load_facts(together, [Link.new(src=Node.lookup(id=s), dst=Node.lookup(label=f"n{d}"),
                                   w=w) for s, d, w in facts if d not in (7, 8)]
               + [Link.new(src=Node.lookup(label="n1"), dst=Node.lookup(id=9), w=5)])
    one_by_one, Node1, Link1 = _model()
    for s, d, w in facts:
        if d not in (7, 8):
            load_facts(one_by_one, [Link1.new(src=Node1.lookup(id=s), dst=Node1.lookup(label=f"n{d}"), w=w)])
    load_facts(one_by_one, [Link1.new(src=Node1.lookup(label="n1"), dst=Node1.lookup(id=9), w=5)])
    assert _pairs(together, Link) == _pairs(one_by_one, Link1)
    assert len(_pairs(together, Link)) == len([f for f in facts if f[1] not in (7, 8)]) + 1


@pytest.mark.parametrize("bad, message", [
    ({"label": "nobody"}, "matches no row"),
    ({"label": "dup"}, "More than one row"),
])
def test_a_bad_lookup_among_many_writes_nothing(bad, message):
    m, Node, Link = _model()
    before = m.con.execute("SELECT (SELECT count(*) FROM link), (SELECT count(*) FROM node)").fetchone()
    facts = [Link.new(src=Node.lookup(id=i), dst=Node.lookup(id=i + 1), w=1) for i in range(5)]
    facts.insert(3, Link.new(src=Node.lookup(id=1), dst=Node.lookup(**bad), w=1))
    with pytest.raises(Exception, match=message):
        load_facts(m, facts)
    assert m.con.execute("SELECT (SELECT count(*) FROM link), (SELECT count(*) FROM node)").fetchone() == before
    assert _pairs(m, Link) == []


def test_relationship_facts_in_one_define_equal_facts_defined_one_by_one():
    # Text keys with a quote and a NUL byte, repeated pairs, and a pair given in both directions.
    keys = ["a", "b'c", "d\x00e", "f"]
    rng = random.Random(5)
    pairs = [(rng.choice(keys), rng.choice(keys)) for _ in range(60)] + [("a", "f"), ("f", "a"), ("a", "f")]
    answers = []
    for together in (True, False):
        with contextlib.redirect_stdout(io.StringIO()):
            m = Model()
        P = m.Concept("P", identify_by={"pid": String})
        P.knows = m.Relationship(f"{P} knows {P}")
        load_facts(m, [P.new(pid=k) for k in keys])
        facts = [P.knows(P.lookup(pid=a), P.lookup(pid=b)) for a, b in pairs]
        for batch in ([facts] if together else [[f] for f in facts]):
            load_facts(m, batch)
        p, f = P.ref("p"), P.ref("f")
        answers.append(sorted(tuple(r) for r in m.where(p.knows(p, f)).select(p.pid, f.pid).to_df().itertuples(
            index=False)))
    assert answers[0] == answers[1] == sorted(set(pairs))
