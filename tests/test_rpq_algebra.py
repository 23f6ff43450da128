"""The RPQ pattern algebra, its regex text and specs, query validation, traversal stubs and accessors."""
import re
import sys

import pytest

from dovra_duckdb import Integer, Model
from dovra_duckdb import rpq
from dovra_duckdb.path import (PathTraversal, RpqPathResult, _PATH_STUB_PROPS, _RPQ_STUB_PROPS, _traversal_stub)


@pytest.fixture
def m():
    model = Model()
    person = model.Concept("Person", identify_by={"id": Integer})
    person.age = model.Property(f"{person} has {Integer:age}")
    model.Relationship(f"{person} follows {person}")
    model.Relationship(f"{person} knows {person}")
    model.Relationship(f"{person} works {person}")
    return model


@pytest.fixture
def rels(m):
    p = m._concepts["Person"]
    return p, p.follows, p.knows, p.works


@pytest.mark.parametrize("build, text", [
    (lambda f, k, w: rpq.label(f), "`follows`"),
    (lambda f, k, w: f >> k >> w, "(`follows`) . (`knows`) . (`works`)"),
    (lambda f, k, w: rpq.alt(f, k), "(`follows`)|(`knows`)"),
    (lambda f, k, w: rpq.star(f), "(`follows`)*"),
    (lambda f, k, w: rpq.plus(f), "(`follows`)+"),
    (lambda f, k, w: rpq.opt(f), "(`follows`)?"),
    (lambda f, k, w: rpq.repeat(f, 2), "(`follows`){2,}"),
    (lambda f, k, w: rpq.repeat(f, 2, 5), "(`follows`){2,5}"),
    (lambda f, k, w: rpq.repeat(f, 1, 1), "(`follows`){1,1}"),
    (lambda f, k, w: rpq.repeat(f, 0, 1), "(`follows`)?"),
    (lambda f, k, w: rpq.repeat(f, 3, 2), "(`follows`){3,2}"),
    (lambda f, k, w: rpq.seq(rpq.alt(f, k), rpq.star(w)), "((`follows`)|(`knows`)) . ((`works`)*)"),
    (lambda f, k, w: rpq.star(f >> k), "((`follows`) . (`knows`))*"),
    (lambda f, k, w: rpq.star(rpq.plus(f)), "((`follows`)+)*"),
    (lambda f, k, w: rpq.label(f, "a b.(c)|d"), "`a b.(c)|d`"),
    (lambda f, k, w: rpq.seq(), ""),
    (lambda f, k, w: rpq.seq(f), "(`follows`)"),
    (lambda f, k, w: f.repeat(1, 4), "(`follows`){1,4}"),
])
def test_regex_text(rels, build, text):
    _, f, k, w = rels
    assert build(f, k, w).to_regex_string() == text


def test_structure_specs_and_display(rels):
    person, f, k, w = rels
    s = rpq.seq(rpq.seq(f, k), w)
    assert [p.label for p in s.patterns] == ["follows", "knows", "works"]
    a = rpq.alt(f, rpq.alt(k, w), rpq.seq(f, k))
    assert len(a.patterns) == 4 and isinstance(a.patterns[3], rpq.Seq)
    assert isinstance(rpq.star(rpq.star(f)).pattern, rpq.Repeat)
    once = rpq.star(f)
    assert rpq.seq(f, once).patterns[1] is once
    relationship = f.prop_obj
    assert f.prop_obj | rpq.label(k) is not None and isinstance(relationship | rpq.label(k), rpq.Alt)
    pattern = rpq.seq(f, rpq.alt(k, f), rpq.star(w), rpq.label(f, "fw"))
    specs = pattern.collect_relationship_specs()
    assert specs == [("follows", "Person", "follows"), ("knows", "Person", "knows"), ("works", "Person", "works"),
                     ("fw", "Person", "follows")]
    assert specs == pattern.collect_relationship_specs() and specs is not pattern.collect_relationship_specs()
    assert repr(rpq.star(f)) == "rpq.repeat(rpq.label('follows'), 0, None)"
    assert repr(rpq.alt(f, k)) == "rpq.alt(rpq.label('follows'), rpq.label('knows'))"
    assert rpq.Label(relationship)._rel_obj is rpq.Label(f)._rel_obj


@pytest.mark.parametrize("build, error, message", [
    (lambda f: rpq.label(f) >> 5, TypeError, "Cannot use int as an RPQ pattern operand"),
    (lambda f: 5 >> rpq.label(f), TypeError, "Cannot use int as an RPQ pattern operand"),
    (lambda f: rpq.seq(f, "x"), TypeError, "Cannot use str as an RPQ pattern operand"),
    (lambda f: rpq.label(f, "a`b"), ValueError, "RPQ label 'a`b' cannot contain a backtick"),
    (lambda f: rpq.Pattern().to_regex_string(), NotImplementedError, None),
])
def test_pattern_refusals(rels, build, error, message):
    with pytest.raises(error, match=None if message is None else re.escape(message)):
        build(rels[1])


@pytest.mark.parametrize("kwargs, error, message", [
    (dict(start=1, restrictor="walk"), ValueError,
     "restrictor must be one of ['ACYCLIC', 'SIMPLE', 'TRAIL', 'WALK'], got 'walk'"),
    (dict(start=None), TypeError, "must be a literal scalar (str/int/float/bool) or a bare Concept, got NoneType"),
    (dict(start={1}), TypeError, "got set"),
    (dict(start=1, selector="SHORTEST"), ValueError, "selector must be one of ['ALL_SHORTEST', 'ANY', 'ANY_K'"),
    (dict(start=1, selector=("SHORTEST_K",)), ValueError, "rpq selector tuple must have exactly 2 elements"),
    (dict(start=1, start_where=True), ValueError, "start_where is only valid when start is a Concept"),
])
def test_query_refusals(m, rels, kwargs, error, message):
    kwargs.setdefault("selector", "ANY_SHORTEST")
    kwargs.setdefault("restrictor", "WALK")
    with pytest.raises(error, match=re.escape(message)):
        rpq.RpqQuery(m, pattern=rels[1], **kwargs)


def test_query_fields(m, rels):
    person, f, k, w = rels
    q = m.rpq("a", f)
    assert (q.start_values, q.selector_name, q.k, q.restrictor) == (["a"], "ANY_SHORTEST", 0, "WALK")
    q = m.rpq((1, 2.5, True), f, selector=("ANY_K", 3))
    assert (q.start_values, q.selector_name, q.k) == ([1, 2.5, True], "ANY_K", 3)
    q = m.rpq(person, f, start_where=person.age > 30)
    assert (q.start_concept_name, q.start_pk_prop, q.start_values) == ("Person", "id", [])
    with pytest.raises(TypeError, match="sole value"):
        m.rpq([person, 1], f)
    with pytest.raises(ValueError, match="only reference start's own properties"):
        m.rpq(person, f, start_where=person.ref().age > 30)
    assert q.paths() is not q.paths() and q.all_paths().query is q


def test_stubs_names_and_rebinding(m, rels):
    person, f, k, w = rels
    u, b = person.ref(), person.ref()
    pattern = m.path(u, f.repeat(1, 3), b)
    t0, t1 = pattern.all_paths(), pattern.all_paths()
    assert (t0._var_name, t1._var_name, str(t1.alias)) == ("path_var_q0", "path_var_q1", "path_var_q1_tbl")
    assert m._traversal_var_gen == {"path_var": 2}
    r = m.rpq(1, f).paths()
    assert r._var_name == "rpq_var_q0" and repr(r) == "rpq_var_q0_tbl.path_id"
    assert list(m._concepts["rpq_var_q0_tbl"].properties) == [p for p, _ in _RPQ_STUB_PROPS]
    assert _traversal_stub(m, "rpq_var_q0", _PATH_STUB_PROPS) is None
    node_ref = person(t1.nodes)
    assert person(t1.nodes) is node_ref and repr(node_ref) == "path_var_q1_node"
    t1._rebind_traversal_var("path_var_q0")
    assert (t1._var_name, t1.concept.name if hasattr(t1.concept, "name") else t1.concept._concept_name) == \
        ("path_var_q0", "path_var_q0_tbl")
    assert str(node_ref.alias) == "path_var_q0_node" and repr(t1.nodes["index"]) == "path_var_q0_tbl.step"
    assert repr(t1.nodes(3)) == "path_var_q0_tbl.node_id"
    assert repr(t1.relationship_fields["field"]) == "path_var_q0_tbl.field_1"
    assert repr(t1.relationship_fields["field_index"]) == "path_var_q0_tbl.fidx"
    for accessor, key in ((t1.nodes, 0), (t1.nodes, "Index"), (t1.relationship_fields, "x"), (r.edges, "labels")):
        with pytest.raises(KeyError):
            accessor[key]
    with pytest.raises(AttributeError, match="PathTraversal.ref\\(\\) does not exist"):
        PathTraversal.ref()
    m.Concept("rpq_var_q1_tbl")
    r._rebind_traversal_var("rpq_var_q1")
    assert r._var_name == "rpq_var_q0"
    assert isinstance(r, RpqPathResult) and r.group.prop_obj.column_name == "group_num"
    from dovra_duckdb.path import RepeatPattern

    assert repr(RepeatPattern(f, 2, None)).endswith(".follows.repeat(2, None)")


def test_std_paths_reexports_the_path_classes():
    import dovra_duckdb.std.paths as paths

    path_module = sys.modules["dovra_duckdb.path"]

    assert paths.__all__ == ["PathPattern", "PathTraversal", "PathTraversalNodeAt", "PathTraversalNodeIndex",
                             "PathTraversalNodes", "RepeatPattern"]
    assert all(getattr(paths, n) is getattr(path_module, n) for n in paths.__all__)
