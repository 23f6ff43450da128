"""The reference answers of tests/query_oracle's third world (world3.py, gen3.py): a hierarchy two levels deep with
siblings, a concept union as a link's target, a relationship over three concepts, a many-valued member and links
that optional references reach, asked on every road. A fixed-seed batch; the long run is
`python -m query_oracle N SEED --world=3` from tests/."""
import pytest
from query_oracle.gen3 import OPTIONAL_SHAPES, run


@pytest.mark.parametrize("seed", [11, 12])
def test_generated_questions_over_the_third_world_answer_as_the_reference(seed):
    done, tally, wrong, mismatches = run(30, seed, verbose=False)
    assert done == 30
    assert not mismatches, [(c.shape, bad) for c, bad, _ in mismatches[:3]]


def test_every_optional_reference_shape_answers_as_the_reference():
    done, tally, wrong, mismatches = run(len(OPTIONAL_SHAPES) * 2, 5, shapes=["optional_refs"], verbose=False)
    assert not mismatches, [(c.shape, bad) for c, bad, _ in mismatches[:3]]
