"""Path-pattern builders on property references."""

import re

import pytest

from dovra_duckdb.concept_union import concept_union
import dovra_duckdb
from dovra_duckdb.types import Integer


@pytest.fixture
def m():
    model = dovra_duckdb.Model()
    Person = model.Concept("Person")
    Pet = model.Concept("Pet")
    Car = model.Concept("Car")
    model.Relationship(f"{Person} knows {Person}")
    model.Relationship(f"{Person} follows {Person}")
    model.Property(f"{Person} has {Integer:age}")
    owned = concept_union(Pet, Car, name="Owned")
    model.Relationship(f"{Person} owns {owned}")
    return model


@pytest.mark.parametrize("method, args", [("repeat", (1, 2)), ("label", ()), ("star", ()), ("plus", ()),
                                          ("opt", ())],
                         ids=["repeat", "label", "star", "plus", "opt"])
def test_union_typed_relations_are_refused(m, method, args):
    Person = m._concepts["Person"]
    owns = next(name for name in Person.properties if name.startswith("owns"))
    ref = getattr(Person, owns)
    message = f"'{ref.prop_obj.name}'.{method}() -- RPQ traversal through a concept_union(...)-typed relationship"
    with pytest.raises(NotImplementedError, match=re.escape(message)):
        getattr(ref, method)(*args)
    with pytest.raises(NotImplementedError, match=re.escape(".label()")):
        ref >> m._concepts["Person"].knows


@pytest.mark.parametrize("args", [(0,), (0, 0), (0, None)], ids=["zero", "zero-zero", "zero-none"])
def test_repeat_of_zero_hops_is_refused(m, args):
    with pytest.raises(ValueError, match=re.escape(".repeat(0) means 'exactly 0 hops', which is never useful")):
        m._concepts["Person"].knows.repeat(*args)


def test_repetitions_and_labels(m):
    Person = m._concepts["Person"]
    knows = Person.knows
    two = knows.repeat(2)
    assert (two.relation, two.min_hops, two.max_hops) == (knows, 2, 2)
    assert (knows.repeat(2, 5).max_hops, knows.repeat(0, 3).min_hops) == (5, 0)
    assert (knows.repeat(3, 1).min_hops, knows.repeat(-1, 2).min_hops) == (3, -1)
    assert knows.label().label == "knows" and knows.label("k").label == "k"
    for method, bounds in (("star", (0, None)), ("plus", (1, None)), ("opt", (0, 1))):
        node = getattr(knows, method)()
        assert (node.min_hops, node.max_hops) == bounds
    assert type(knows >> Person.follows).__name__ != "PropertyReference"
    with pytest.raises(TypeError, match="Cannot use int as an RPQ pattern operand"):
        1 >> knows
    with pytest.raises(TypeError, match="Cannot use PropertyReference as an RPQ pattern operand"):
        Person.age.star()
    assert Person.age.repeat(1, 2).min_hops == 1 and Person.age.label().label == "age"
