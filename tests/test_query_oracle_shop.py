"""The reference answers of tests/query_oracle's shop (world_shop.py, gen_shop.py): customers, VIPs, orders, line
items, products and a hierarchy of categories, asked the questions a new user writes after the guide. A fixed-seed
batch; the long run is `python -m query_oracle N SEED --world=shop` from tests/."""
import pytest

from query_oracle.gen_shop import SHAPES, run


@pytest.mark.parametrize("seed", [31])
def test_generated_shop_questions_answer_as_the_reference(seed):
    done, tally, wrong, mismatches = run(60, seed, verbose=False)
    assert done == 60
    assert not mismatches, [(c.shape, bad) for c, bad, _ in mismatches[:3]]


def test_every_shop_shape_answers_as_the_reference():
    shapes = sorted(set(SHAPES))
    done, tally, wrong, mismatches = run(len(shapes) * 2, 7, shapes=shapes, verbose=False)
    assert not mismatches, [(c.shape, bad) for c, bad, _ in mismatches[:3]]
