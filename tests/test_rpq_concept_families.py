"""Walks over several concepts: a node is an entity, so people and companies that share a key value are distinct
nodes, and so are a person and a boss (a subtype with keys of its own, whose bridges store "<Concept>:<key>"); in a
hierarchy whose subtypes share their supertype's keys an entity is one node under every concept of it. A start
value that names no entity starts nothing. The expected paths are worked out by hand over (concept, key) nodes."""
import pytest

from dovra_duckdb import Integer, Model
from dovra_duckdb import rpq


def _world():
    m = Model()
    P = m.Concept("P", identify_by={"id": Integer})
    C = m.Concept("C", identify_by={"id": Integer})
    Boss = m.Concept("Boss", extends=[P], identify_by={"id": Integer})
    P.follows = m.Relationship(f"{P} follows {P}")
    P.works_at = m.Relationship(f"{P} works at {C}")
    C.owns = m.Relationship(f"{C} owns {C}")
    Boss.manages = m.Relationship(f"{Boss} manages {P}")
    m.con.execute("INSERT INTO p (id) VALUES (1), (2), (3), (4)")
    m.con.execute("INSERT INTO c (id) VALUES (1), (3), (5)")
    m.con.execute("INSERT INTO boss (id) VALUES (2)")
    m.con.execute("INSERT INTO rel_p_follows_p VALUES (1, 2)")
    m.con.execute("INSERT INTO rel_c_owns_c VALUES (1, 3), (3, 5)")
    m.con.execute("INSERT INTO rel_p_works_at_c VALUES (4, 1), (1, 1)")
    m.con.execute("INSERT INTO rel_boss_manages_p VALUES (2, 4)")
    m.P, m.C, m.Boss = P, C, Boss
    return m


@pytest.fixture(scope="module")
def world():
    return _world()


def _paths(m, result):
    df = m.select(result.src, result.dst, result.length, result.nodes).to_df()
    return sorted((int(r.src), int(r.dst), int(r.length), tuple(int(x) for x in r.nodes))
                  for r in df.itertuples(index=False))


CASES = {
    # Person 1 is not company 1: the companies' edges never continue a person's walk.
    "people-and-companies-sharing-keys": (
        lambda m: m.rpq(m.P, rpq.plus(rpq.alt(m.P.follows, m.C.owns)), selector="ALL_SHORTEST"),
        [(1, 2, 1, (1, 2))]),
    "from-companies-only-their-own-edges": (
        lambda m: m.rpq(m.C, rpq.plus(rpq.alt(m.P.follows, m.C.owns)), selector="REACHABLE"),
        [(1, 3, 1, (1, 3)), (1, 5, 2, (1, 3, 5)), (3, 5, 1, (3, 5))]),
    # A walk crosses from people to companies only through an edge between them.
    "across-a-relationship-between-concepts": (
        lambda m: m.rpq(m.P, rpq.seq(m.P.works_at, rpq.plus(m.C.owns)), selector="ALL_SHORTEST"),
        [(1, 3, 2, (1, 1, 3)), (1, 5, 3, (1, 1, 3, 5)), (4, 3, 2, (4, 1, 3)), (4, 5, 3, (4, 1, 3, 5))]),
    # A start value names every entity with that key among the concepts the pattern walks, and only those.
    "a-start-value-names-each-concepts-entity": (
        lambda m: m.rpq([1, 9], rpq.star(rpq.alt(m.P.follows, m.C.owns)), selector="REACHABLE"),
        [(1, 1, 0, (1,)), (1, 1, 0, (1,)), (1, 2, 1, (1, 2)), (1, 3, 1, (1, 3)), (1, 5, 2, (1, 3, 5))]),
    "a-start-value-naming-no-entity-starts-nothing": (
        lambda m: m.rpq([1, 9], m.P.follows.star(), selector="REACHABLE"),
        [(1, 1, 0, (1,)), (1, 2, 1, (1, 2))]),
    "a-start-value-of-an-entity-without-edges": (
        lambda m: m.rpq(3, m.P.follows.star(), selector="ANY_SHORTEST"),
        [(3, 3, 0, (3,))]),
    # The bridge of follows stores person 1's edge to a bare 2: person 2, which is not boss 2 (bosses have keys of
    # their own), so what boss 2 manages does not continue it.
    "a-bare-end-names-its-own-concepts-entity": (
        lambda m: m.rpq(1, rpq.seq(m.P.follows, m.Boss.manages), selector="ANY_SHORTEST"), []),
    # An end of another concept than the walk reaches: nothing ends there.
    "an-end-of-another-concept": (
        lambda m: m.rpq(m.P, m.P.follows.plus(), end=m.C), []),
}


@pytest.mark.parametrize("name", list(CASES))
def test_walks_keep_concepts_apart(world, name):
    build, expected = CASES[name]
    assert _paths(world, build(world).paths()) == expected


def test_a_traversal_from_a_person_to_a_company_with_the_same_key():
    """An acyclic traversal from person 1 to company 1 repeats no node: they are two entities."""
    m = _world()
    u, c = m.P.ref(), m.C.ref()
    p = m.path(u, m.P.works_at.repeat(1), c).all_paths()
    df = m.where(u.id == 1).select(c.id.alias("company"), p.path_id, p.nodes(0).alias("node")).to_df()
    assert sorted((int(r.company), int(r.node)) for r in df.itertuples(index=False)) == [(1, 1), (1, 1)]


def _qualified_world():
    """People, and bosses with keys of their own: the people's bridge stores "<Concept>:<key>" ends. Person 1
    follows boss 5, person 5 follows person 2, boss 5 manages person 2 and boss 2 manages person 1."""
    m = Model()
    P = m.Concept("P", identify_by={"id": Integer})
    Boss = m.Concept("Boss", extends=[P], identify_by={"id": Integer})
    P.follows = m.Relationship(f"{P} follows {P}")
    Boss.manages = m.Relationship(f"{Boss} manages {P}")
    m.con.execute("INSERT INTO p (id) VALUES (1), (2), (5)")
    m.con.execute("INSERT INTO boss (id) VALUES (2), (5)")
    m.con.execute("INSERT INTO rel_p_follows_p VALUES ('P:1', 'Boss:5'), ('P:5', 'P:2')")
    m.con.execute("INSERT INTO rel_boss_manages_p VALUES (5, 'P:2'), (2, 'P:1')")
    m.P, m.Boss = P, Boss
    return m


def _shared_world():
    """People, and employees, a subtype with no keys of its own (an employee is the person with its key): person 1
    is no employee, yet the employees' bridge holds an edge of key 1 left behind."""
    m = Model()
    P = m.Concept("P", identify_by={"id": Integer})
    Emp = m.Concept("Emp", extends=[P])
    P.follows = m.Relationship(f"{P} follows {P}")
    Emp.manages = m.Relationship(f"{Emp} manages {P}")
    m.con.execute("INSERT INTO p (id) VALUES (1), (2), (3), (4)")
    m.con.execute("INSERT INTO emp (id) VALUES (2)")
    m.con.execute("INSERT INTO rel_p_follows_p VALUES (4, 2)")
    m.con.execute("INSERT INTO rel_emp_manages_p VALUES (2, 3), (1, 3)")
    m.P, m.Emp = P, Emp
    return m


HIERARCHY_CASES = {
    # Boss 5 is not person 5: the walk from person 1 stops at boss 5, which follows no one.
    "a-subtype-entity-is-another-node-than-its-supertypes": (
        _qualified_world, lambda m: m.rpq(m.P, m.P.follows.plus(), selector="ALL_SHORTEST"),
        [(1, 5, 1, (1, 5)), (5, 2, 1, (5, 2))]),
    # Following person 1 to boss 5 continues with what boss 5 manages, not with what boss 2 manages.
    "a-qualified-end-leads-to-its-concepts-entity": (
        _qualified_world, lambda m: m.rpq(1, rpq.seq(m.P.follows, m.Boss.manages), selector="ANY_SHORTEST"),
        [(1, 2, 2, (1, 5, 2))]),
    # Person 5 follows person 2, who is not boss 2: boss 2's edge does not continue it.
    "a-supertype-entity-does-not-take-its-namesakes-edges": (
        _qualified_world, lambda m: m.rpq(m.P, rpq.seq(m.P.follows, m.Boss.manages), selector="ALL_SHORTEST"),
        [(1, 2, 2, (1, 5, 2))]),
    # Employee 2 is person 2: following person 4 to 2 continues with what employee 2 manages.
    "a-subtype-sharing-keys-is-its-supertypes-node": (
        _shared_world, lambda m: m.rpq(4, rpq.seq(m.P.follows, m.Emp.manages), selector="ANY_SHORTEST"),
        [(4, 3, 2, (4, 2, 3))]),
    # Person 1 is no employee: the employees' edge of key 1 does not leave it.
    "only-the-relationships-own-concept-steps-along-it": (
        _shared_world, lambda m: m.rpq(m.P, m.Emp.manages, selector="ALL_SHORTEST"),
        [(2, 3, 1, (2, 3))]),
}


@pytest.mark.parametrize("name", list(HIERARCHY_CASES))
def test_hierarchies_name_their_entities(name):
    world, build, expected = HIERARCHY_CASES[name]
    m = world()
    assert _paths(m, build(m).paths()) == expected


def test_integer_keys_of_a_hierarchy_keep_their_type():
    """Bridges of a concept with subtypes store "<Concept>:<key>" text; a walk over them still answers the integer
    keys the concepts have, on every road."""
    m = _qualified_world()
    result = m.rpq(1, rpq.seq(m.P.follows, m.Boss.manages), selector="ANY_SHORTEST").paths()
    query = m.select(result.src, result.dst, result.nodes)
    raw = m.con.__dict__.get("_con", m.con)
    rows = [tuple(r.values()) for r in query.to_dict()] + raw.execute(query.to_sql()).fetchall()
    assert len(rows) == 2
    for src, dst, nodes in rows:
        assert (src, dst, list(nodes)) == (1, 2, [1, 5, 2])
        assert not any(isinstance(v, str) for v in [src, dst, *nodes])
    u, b = m.P.ref(), m.P.ref()
    p = m.path(u, m.P.follows.repeat(1), b).all_paths()
    df = m.select(p.path_id, p.nodes(0).alias("node")).to_df()
    # Person 1's edge leads to boss 5, no person: only person 5's to person 2 is a path between people.
    assert sorted(df["node"].tolist()) == [2, 5] and df["node"].dtype.kind == "i"
