"""Concept unions: the union view, its refusals, its concept and its registration."""
import pytest

from dovra_duckdb import count
from dovra_duckdb.concept_union import concept_union
from dovra_duckdb.loader import load_facts
from dovra_duckdb.model import Model
from dovra_duckdb.types import Integer, String

from model_support import raw


@pytest.fixture
def m():
    return Model()


def test_union_view_concept_and_registration(m):
    individual, organization = m.Concept("Individual"), m.Concept("Organization")
    raw(m, "INSERT INTO individual VALUES ('i1')")
    raw(m, "INSERT INTO organization VALUES ('o1')")
    union = concept_union(individual, organization)
    assert union._concept_name == "union_individual_organization" == union.table_name
    view_sql = raw(m, "SELECT sql FROM duckdb_views() WHERE view_name = 'union_individual_organization'")[0][0]
    assert "'Individual' AS concept_type" in view_sql and "UNION ALL" in view_sql
    assert sorted(raw(m, "SELECT id, concept_type FROM union_individual_organization")) == [
        ("i1", "Individual"), ("o1", "Organization")]
    assert set(union.properties) == {"id", "concept_type"} and union.get_identity_scheme() == {}
    assert union._union_members == {"Individual": ("individual", "id"), "Organization": ("organization", "id")}
    assert union._is_cte_backed and union._is_concept_union and union._synced is False
    assert m._schema_dirty is True
    # registered at once, not queued
    batch = m.__dict__.get("_pending_catalog_batch")
    assert not batch or not batch._rows["lumo_register_concept"].get(("union_individual_organization",))
    assert concept_union(individual, organization)._concept_name == "union_individual_organization_2"


def test_keyed_member_uses_its_key_column_and_mixed_case_names(m):
    item = m.Concept("ItemX", identify_by={"code": Integer})
    person = m.Concept("Person")
    raw(m, "INSERT INTO itemx VALUES (7)")
    union = concept_union(item, person, name="owners")
    assert union._concept_name == "owners"
    assert union._union_members["ItemX"] == ("itemx", "code")
    assert raw(m, "SELECT id, concept_type FROM owners") == [("7", "ItemX")]
    assert concept_union(item, person, name="owners")._concept_name == "owners_2"


def test_user_relation_of_the_generated_name_is_left_alone(m):
    a, b = m.Concept("A"), m.Concept("B")
    raw(m, "CREATE VIEW union_a_b AS SELECT 42 AS answer")
    union = concept_union(a, b)
    assert union._concept_name == "union_a_b_2"
    assert raw(m, "SELECT answer FROM union_a_b") == [(42,)]


def _pair(m):
    return m.Concept("A"), m.Concept("B")


@pytest.mark.parametrize("make_args, exc, message", [
    (lambda m: (_pair(m)[0],), ValueError, "^concept_union\\(\\.\\.\\.\\) requires at least 2 concept types, got 1$"),
    (lambda m: (), ValueError, "got 0$"),
    (lambda m: (_pair(m)[0], Integer), TypeError,
     "^concept_union\\(\\.\\.\\.\\) member Integer is not a concrete Concept -- primitive/value types cannot be "
     "union members$"),
    (lambda m: (concept_union(*_pair(m)), m.Concept("C")), NotImplementedError,
     "^concept_union\\(\\.\\.\\.\\) of a concept_union \\('union_a_b'\\) is not supported yet$"),
    (lambda m: (m.Concept("K", identify_by={"x": String, "y": String}), m.Concept("C")), ValueError,
     "^concept_union\\(\\.\\.\\.\\) member 'K' has a composite identify_by"),
    (lambda m: (m.Concept("A"), Model().Concept("B")), ValueError,
     "^concept_union\\(\\.\\.\\.\\) members must all belong to the same Model$"),
    (lambda m: (m.Concept("A"), m._concepts["A"]), ValueError,
     "^concept_union\\(\\.\\.\\.\\) received the same concept more than once$"),
], ids=["one-member", "no-member", "primitive", "nested-union", "composite", "two-models", "same-twice"])
def test_refusals(m, make_args, exc, message):
    args = make_args(m)
    with pytest.raises(exc, match=message):
        concept_union(*args)


@pytest.mark.parametrize("rows, colliding", [
    (["INSERT INTO a VALUES ('x')", "INSERT INTO b VALUES ('x')"], 1),
    (["INSERT INTO a VALUES ('x')", "INSERT INTO b VALUES ('y')"], 0),
    ([], 0),
], ids=["shared-key", "disjoint", "empty"])
def test_disjointness_check(m, rows, colliding):
    a, b = _pair(m)
    for sql in rows:
        raw(m, sql)
    if not colliding:
        assert concept_union(a, b)._is_concept_union
        return
    with pytest.raises(ValueError, match="^concept_union\\(A, B\\) members have 1 colliding id value\\(s\\) across "
                                         "their tables at declaration time -- union members must have disjoint "
                                         "identity values$"):
        concept_union(a, b)
    # A refused union leaves nothing behind: no view, no concept, and the next union takes the name.
    assert raw(m, "SELECT count(*) FROM duckdb_views() WHERE view_name LIKE 'union%'") == [(0,)]
    assert "union_a_b" not in m._concepts
    raw(m, "DELETE FROM b")
    assert concept_union(a, b)._concept_name == "union_a_b"


def test_union_as_relationship_target(m):
    individual, organization = m.Concept("Individual"), m.Concept("Organization")
    owners = concept_union(individual, organization)
    account = m.Concept("Account")
    account.owner = m.Relationship(f"{account} owned by {owners}")
    rel = account.properties["owner"]
    assert rel._is_union_typed and rel.fk_on_source is True and rel._union_members is owners._union_members
    with pytest.raises(NotImplementedError, match="^'owner'.star\\(\\) -- RPQ traversal through a "
                                                  "concept_union\\(...\\)-typed relationship is not supported yet$"):
        rel.star()


def _union_end_cases():
    """(label, query maker over N, the union U, n and u, expected rows): n1 is a friend of the S entity whose own key
    is 2, n2 of n1. A link's end names the concept of its entity ('S:2'), which is not the union's row ('2', 'N')."""
    return [
        ("union-variable", lambda m, N, U, n, u: m.where(N.friend(n, u)).select(n.id, u.id, u.concept_type),
         [(2, "1", "N")]),
        ("counted", lambda m, N, U, n, u: m.where(N.friend(n, u)).select(n.id, count(u).per(n).alias("c")),
         [(2, 1)]),
        ("optional-union-variable", lambda m, N, U, n, u: (lambda o: m.where(N.friend(n, o))
                                                           .select(n.id, o.id, o.concept_type))(U.ref().optional()),
         [(1, None, None), (2, "1", "N")]),
        ("optional-link", lambda m, N, U, n, u: m.where(N.friend(n, u).optional()).select(n.id, u.id),
         [(1, None), (2, "1")]),
        ("tested", lambda m, N, U, n, u: m.where(N.friend(n, u), u.concept_type == "N").select(n.id, u.id),
         [(2, "1")]),
    ]


@pytest.mark.parametrize("label, make, expected", _union_end_cases(), ids=[c[0] for c in _union_end_cases()])
def test_a_link_to_a_union_variable_meets_the_entity_its_end_names(m, label, make, expected):
    N = m.Concept("N", identify_by={"id": Integer})
    N.name = m.Property(f"{N} has name {String}")
    S = m.Concept("S", extends=[N], identify_by={"sid": Integer})  # (its own keys: the hierarchy's ends name it)
    O = m.Concept("O", identify_by={"oid": Integer})
    U = concept_union(N, O)
    N.friend = m.Relationship(f"{N} friend of {N:pal}")
    load_facts(m, [N.new(id=1, name="n1"), N.new(id=2, name="n2"), S.new(id=5, sid=2, name="s2"), O.new(oid=7)])
    load_facts(m, [N.friend(N.lookup(id=1), S.lookup(sid=2)), N.friend(N.lookup(id=2), N.lookup(id=1))])
    assert sorted(raw(m, "SELECT * FROM rel_n_friend_n")) == [("N:1", "S:2"), ("N:2", "N:1")]
    query = make(m, N, U, N.ref("n"), U.ref("u"))
    df = query.to_df().astype(object)
    assert sorted((tuple(r) for r in df.where(df.notna(), None).itertuples(index=False)), key=repr) == expected
    assert sorted(raw(m, query.to_sql()), key=repr) == expected
