"""Canonical plan-cache keys and traversal-variable names."""
import pytest

from dovra_duckdb import Model, String, Integer, union
from dovra_duckdb.compiler.alias_canon import (
    _CANON_PREFIX,
    _UNION_PREFIX,
    _walk,
    canonical_plan_cache_key,
    canonical_signature,
)
from dovra_duckdb.compiler.ast_serializer_query import serialize_query
from dovra_duckdb.compiler.traversal_canon import canonicalize_traversal_vars


@pytest.fixture
def model():
    m = Model()
    Person = m.Concept("Person")
    Person.name = m.Property(f"{Person} has name {String}")
    Person.age = m.Property(f"{Person} has age {Integer}")
    Person.knows = m.Relationship(f"{Person} knows {Person}")
    m.con.execute("INSERT INTO person (id, name, age) VALUES ('1', 'Ann', 40), ('2', 'Bob', 25)")
    return m, Person


def _pair(m, Person, a=None, b=None):
    a = Person.ref(a)
    b = Person.ref(b)
    return m.where(a.knows(b), b.age > 30).select(a.name, b.name.alias("friend")), a, b


def _aliases(*objects):
    return [o.__dict__["alias"] for o in objects]


def test_rebuilds_that_differ_in_generated_aliases_share_a_key(model):
    m, Person = model
    first, a1, b1 = _pair(m, Person)
    second, a2, b2 = _pair(m, Person)
    assert str(a1.alias) != str(a2.alias)
    before = _aliases(a1, b1)
    key = canonical_plan_cache_key(first, serialize_query)
    assert key.startswith("c\x00") and _CANON_PREFIX + "0" in key and _CANON_PREFIX + "1" in key
    assert key == canonical_plan_cache_key(second, serialize_query) == canonical_signature(second, serialize_query)
    assert all(x is y for x, y in zip(_aliases(a1, b1), before))


@pytest.mark.parametrize(
    "aliases, expected",
    [
        (("me", "you"), "raw"),
        ((None, "you"), "c0-you"),
        ((_CANON_PREFIX + "7", None), "raw"),
    ],
    ids=["all-user-given", "one-generated", "canonical-looking-name"],
)
def test_key_forms(model, aliases, expected):
    m, Person = model
    q, a, b = _pair(m, Person, *aliases)
    before = _aliases(a, b)
    key = canonical_plan_cache_key(q, serialize_query)
    if expected == "raw":
        assert key == "r\x00" + serialize_query(q)
    else:
        assert key.startswith("c\x00") and "you" in key and _CANON_PREFIX + "0" in key
    assert all(x is y for x, y in zip(_aliases(a, b), before))


def test_a_text_shared_with_a_user_alias_keeps_its_text(model):
    m, Person = model
    generated = Person.ref()
    text = str(generated.alias)
    clash = Person.ref(text)
    other = Person.ref()
    q = m.where(generated.knows(other), clash.age > 1, generated.age > 2).select(generated.name, other.name)
    key = canonical_plan_cache_key(q, serialize_query)
    assert text in key and _CANON_PREFIX + "0" in key and _CANON_PREFIX + "1" not in key


def test_references_sharing_a_generated_alias_share_the_canonical_name(model):
    m, Person = model
    a = Person.ref()
    twin = Person.ref()
    twin.alias = type(a.alias)(str(a.alias), twin)
    q = m.where(a.age > 1, twin.age < 99).select(a.name)
    refs = []
    _walk(q, set(), refs, [])
    assert len(refs) == 2 and refs[0] is a
    key = canonical_plan_cache_key(q, serialize_query)
    assert str(a.alias) not in key and _CANON_PREFIX + "1" not in key


def test_unions_are_named_by_their_digest_and_restored(model):
    m, Person = model

    def build():
        qa = m.where(Person.age > 30).select(Person.name)
        qb = m.where(Person.age < 10).select(Person.name)
        return union(qa, qb)

    u1, u2 = build(), build()
    alias_before = u1.alias
    key = canonical_plan_cache_key(u1, serialize_query)
    assert key == canonical_plan_cache_key(u2, serialize_query)
    assert u1.alias is alias_before
    # The top-level union is named last: its own signature ends the key.
    assert key.startswith("c\x00") and key.split("\x00")[-1] == serialize_query(u2)


def test_union_that_fails_to_serialise_keeps_its_alias(model):
    m, Person = model
    u = union(m.where(Person.age > 30).select(Person.name), m.where(Person.age < 10).select(Person.name))
    q = m.where(Person.age > 1).select(Person.name)
    q.filters.append(u)  # reachable only so that the walk collects it

    def serialise(obj):
        if obj is u:
            raise ValueError("lumo: cannot write this")
        return "text"

    assert canonical_plan_cache_key(q, serialise) == "c\x00text"
    u.alias = 7
    assert canonical_plan_cache_key(q, serialise) == "c\x00text"
    assert u.alias == 7


def test_aliases_are_restored_when_serialisation_raises(model):
    m, Person = model
    q, a, b = _pair(m, Person)
    before = _aliases(a, b)

    def failing(obj):
        assert str(a.__dict__["alias"]).startswith(_CANON_PREFIX)
        raise RuntimeError("boom")

    with pytest.raises(RuntimeError, match="boom"):
        canonical_plan_cache_key(q, failing)
    assert all(x is y for x, y in zip(_aliases(a, b), before))


def test_walk_ignores_missing_aliases_skipped_attributes_and_dict_keys(model):
    m, Person = model
    q, a, b = _pair(m, Person)
    hidden = Person.ref()
    q.prop_obj = hidden  # a skipped attribute
    keyed = Person.ref()
    q.lookup = {keyed: "value"}
    del b.__dict__["alias"]
    refs = []
    _walk(q, set(), refs, [])
    assert not any(r is hidden or r is keyed for r in refs) and any(r is b for r in refs)
    key = canonical_plan_cache_key(q, lambda obj: "text")
    assert key == "c\x00text"


class PathTraversal:
    """Stands where the path subsystem's traversal result will stand; renames exactly as its rebind does."""

    __module__ = "dovra_duckdb.path"
    _var_prefix = "path_var"

    def __init__(self, model, name=None, refused=()):
        self.model = model
        if name is not None:
            self._var_name = name
        self._refused = refused

    def _rebind_traversal_var(self, var_name):
        if var_name not in self._refused:
            self._var_name = var_name


class RpqPathResult(PathTraversal):
    __module__ = "dovra_duckdb.rpq"
    _var_prefix = "rpq_var"


def test_traversal_names_are_unique_within_a_query(model):
    m, Person = model
    first = PathTraversal(m, "path_var_q0")
    duplicate = PathTraversal(m, "path_var_q0", refused=("path_var_q1",))
    unnamed = PathTraversal(m)
    rpq = RpqPathResult(m, "rpq_var_q0")
    q = m.where(Person.age > 1).select(Person.name)
    q.filters.extend([first, duplicate, unnamed, rpq])
    q.traversal = first  # also reachable through a skipped attribute: still collected once
    m.__dict__["_traversal_var_gen"] = {"path_var": 5}
    canonicalize_traversal_vars(q)
    names = [t.__dict__["_var_name"] for t in (first, duplicate, unnamed, rpq)]
    assert names == ["path_var_q0", "path_var_q2", "path_var_q1", "rpq_var_q0"]
    assert m.__dict__["_traversal_var_gen"] == {}


def test_query_without_traversals_leaves_the_counters(model):
    m, Person = model
    m.__dict__["_traversal_var_gen"] = {"path_var": 3}
    canonicalize_traversal_vars(m.where(Person.age > 1).select(Person.name))
    assert m.__dict__["_traversal_var_gen"] == {"path_var": 3}


def test_embedded_union_column_is_keyed_by_the_union_digest(model):
    m, Person = model

    def build():
        u = union(m.where(Person.name == "Ann").select(Person.name),
                  m.where(Person.name == "Bob").select(Person.name))
        return m.select(u[0].alias("n")), u

    (q1, u1), (q2, u2) = build(), build()
    key = canonical_plan_cache_key(q1, serialize_query)
    head, signature = key.split("\x00")[1:]
    assert _UNION_PREFIX in head and u1.alias not in head and signature == serialize_query(u1)
    assert key == canonical_plan_cache_key(q2, serialize_query) and u1.alias != u2.alias
    assert sorted(q1.to_df()["n"]) == ["Ann", "Bob"]
