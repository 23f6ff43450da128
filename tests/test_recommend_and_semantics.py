"""View recommendations on real queries, the semantics namespace and model inspection."""
import sys

import pytest

from dovra_duckdb import Float, Integer, Model, String
from dovra_duckdb.recommendation_engine import collect_concept_refs, find_cycles, get_join_step_info


@pytest.fixture()
def social():
    m = Model()
    Person = m.Concept("Person", identify_by={"pid": Integer})
    Person.name = m.Property(f"{Person} has {String:name}")
    Person.knows = m.Relationship(f"{Person} knows {Person:friend}")
    Tag = m.Concept("Tag")
    Post = m.Concept("Post")
    Post.author = m.Property(f"{Post} by {Person:author}")
    Post.tagged = m.Relationship(f"{Post} tagged {Tag:tag}")
    return m, Person, Tag, Post


def test_report_without_variables(social):
    m, *_ = social
    rule = "=" * 42
    assert m.select().recommend_views().split("\n") == [
        rule, " Lumo Query Recommendation Engine", rule, "", "Analyzed query variables:", "  (None found)", "",
        "  No heavy optimization recommendations found. The query join pattern is optimized.", "", rule]


def test_triangle_of_friends(social):
    m, Person, *_ = social
    a, b, c = Person.ref("a"), Person.ref("b"), Person.ref("c")
    query = m.where(Person.knows(a, b), Person.knows(b, c), Person.knows(c, a)).select(a.name)
    report = query.recommend_views()
    assert report.count("[Recommendation ") == 1 and report.count("Found a join cycle:") == 1
    assert "PersonPersonPersonCycle = Relationship(" in report and "CREATE TABLE person_person_person_cycle AS" in report
    assert "it joins rel_person_knows_person more than once" in report
    assert "  - Var 'a' of concept 'Person'" in report
    # The SQL of the ring is a real join over the bridge; it runs on the model's database.
    select = next(line.strip() for line in report.splitlines() if line.strip().startswith("SELECT t1."))
    joins = []
    lines = report.splitlines()
    start = lines.index("  CREATE TABLE person_person_person_cycle AS")
    for line in lines[start + 2:]:
        if line.strip() == ";":
            break
        joins.append(line.strip())
    m.con.execute("INSERT INTO person VALUES (1, 'Ann'), (2, 'Bob'), (3, 'Cy')")
    m.con.execute("INSERT INTO rel_person_knows_person VALUES (1, 2), (2, 3), (3, 1)")
    assert len(m.con.execute(select + " " + " ".join(joins)).fetchall()) == 3


def test_cycles_and_join_steps(social):
    m, Person, *_ = social
    adj = {"a": {"b", "c", "d"}, "b": {"a", "c", "d"}, "c": {"a", "b", "d"}, "d": {"a", "b", "c"}}
    assert len(find_cycles(adj)) == 5
    assert find_cycles({"a": {"b"}, "b": {"a"}}) == []
    a, b = Person.ref("a"), Person.ref("b")
    refs = collect_concept_refs(Person.knows(a, b))
    rel = [("a", "b", Person.properties["knows"])]
    assert get_join_step_info("b", "a", refs, rel, []) == ("rel_person_knows_person", "target_id", "source_id")
    assert get_join_step_info("a", "x", refs, rel, []) == ("unknown_join", "src_col", "tgt_col")


def test_inequality_over_shared_tags(social):
    m, Person, Tag, Post = social
    p1, p2, t1, t2, author = Post.ref("p1"), Post.ref("p2"), Tag.ref("t1"), Tag.ref("t2"), Person.ref("u")
    query = m.where(Post.tagged(p1, t1), Post.tagged(p2, t2), t1 != t2, p1.author == author,
                    p2.author == author).select(p1)
    report = query.recommend_views()
    assert "Join Graph Cycles" not in report
    assert "No heavy optimization recommendations found" in report     # the parents are not linked to each other
    query = m.where(Post.tagged(p1, t1), Post.tagged(p2, t2), t1 != t2).where(p1.author == p2).select(p1)
    report = query.recommend_views()
    assert "[Recommendation 1] Heavy Filter Inequality Pattern Detected!" in report
    assert "  and filters with tag inequality t1 != t2." in report
    # The rule is written from this query's own property and relation, not a fixed example.
    assert "      p1.author == p2," in report and "      Post.tagged(p1, t)," in report
    assert "JOIN rel_post_tagged_tag t2 ON t2.source_id = p2.id AND t2.target_id = t1.target_id" in report


def test_semantics_namespace_and_inspection(social):
    import dovra_duckdb
    import dovra_duckdb.path
    import dovra_duckdb.semantics as sem
    from dovra_duckdb.semantics.inspect import fields, schema, to_concept

    # the root's `path` stays the function, whichever submodules were imported
    assert sem.path is dovra_duckdb.path and dovra_duckdb.path.__module__ == "dovra_duckdb"
    assert sem.path is not sys.modules["dovra_duckdb.path"]

    assert sem.__all__[-3:] == ["inspect", "reasoners", "std"] and len(sem.__all__) == len(dovra_duckdb.__all__) + 3
    assert sem._core_all is dovra_duckdb.__all__ and sem.Model is dovra_duckdb.Model
    assert sem.std.__all__ == dovra_duckdb.std.__all__ and sem.std.__all__ is not dovra_duckdb.std.__all__
    assert sys.modules["dovra_duckdb.semantics.std.re"] is sys.modules["dovra_duckdb.std.re"]
    assert sem.std.list is sem.std.list_module
    assert "dovra_duckdb.reasoners.predictive" in sys.modules

    m, Person, Tag, Post = social
    overview = schema(m)
    entry = overview["Person"]
    assert entry["identity"] == ["pid"] and entry["relationships"]["knows"]["target"] == "Person"
    assert overview.to_dict()["concepts"]["Person"] == entry
    assert repr(overview).splitlines()[:3] == ["Model: model", "  Concept: Person", "    Identity: pid"]
    with pytest.raises(KeyError, match="Concept 'Nope' not found in model."):
        overview["Nope"]
    assert to_concept(Person.name) is Person and to_concept(Person.knows) is Person
    assert to_concept(Post.properties["tagged"]) is Tag and to_concept(3, None) is None
    with pytest.raises(ValueError, match="Could not resolve handle 3 to a Concept."):
        to_concept(3)
    assert fields(3) == (3,) and [f._name for f in fields(Person)] == ["pid", "name"]
