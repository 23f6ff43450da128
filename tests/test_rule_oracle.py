"""A fixed batch of generated rule programs over random small worlds: every derived member read on every road, before
and after writes of facts by every road, compared with the reference evaluator of tests/rule_oracle (written from the
language's semantics, not from the rule compiler). A longer run: `cd tests && ../.venv/bin/python -m rule_oracle 500 7`."""
import pytest

from rule_oracle.run import run


@pytest.mark.parametrize("seed", [21, 22, 23, 24])
def test_generated_rule_programs_answer_as_the_reference_evaluator(seed):
    done, _, mismatches = run(5, seed, verbose=False)
    assert done == 5
    assert not mismatches, "\n".join(f"{prog}\n  {list(bad.items())[:3]}" for prog, bad, _ in mismatches[:3])


@pytest.mark.parametrize("seed, features", [(31, ["crown", "sub"]), (32, ["sub", "promote"])])
def test_members_derived_and_read_through_a_subtype_answer_as_the_reference_evaluator(seed, features):
    # A member Node declares, derived by rules over bosses or over nodes, read through Node and through Boss.
    done, _, mismatches = run(2, seed, features=features, verbose=False)
    assert done == 2
    assert not mismatches, "\n".join(f"{prog}\n  {list(bad.items())[:3]}" for prog, bad, _ in mismatches[:3])
