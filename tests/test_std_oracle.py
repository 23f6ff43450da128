"""A fixed batch of random expression trees of standard-library functions over random small worlds, in projections
and in filters, every road compared with the reference evaluator of tests/std_oracle (written from the functions'
documented meanings, not from the compiler). A longer run: `cd tests && ../.venv/bin/python -m std_oracle 2000 7`,
or one aimed at some functions: `... -m std_oracle 300 7 levenshtein,date_diff`."""
import pytest

from std_oracle.run import run


@pytest.mark.parametrize("seed", [25, 30, 41])
def test_generated_expressions_answer_as_the_reference_evaluator(seed):
    done, _, mismatches = run(40, seed, verbose=False)
    assert done == 40
    assert not mismatches, "\n".join(f"[{mode}] {expr}\n  {road}: {bad}" for mode, expr, road, bad, _ in mismatches[:3])
