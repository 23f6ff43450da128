"""A fixed batch of generated queries over random small worlds, every road compared with the reference evaluator
of tests/query_oracle (written from the language's semantics, not from the compiler). A longer run:
`cd tests && ../.venv/bin/python -m query_oracle 5000 7`."""
import pytest

from query_oracle.run import run


@pytest.mark.parametrize("seed", [11, 12, 13, 14])
def test_generated_queries_answer_as_the_reference_evaluator(seed):
    done, _, mismatches = run(75, seed, verbose=False)
    assert done == 75
    assert not mismatches, "\n".join(f"[{shape}] {q}\n  {bad}" for shape, q, bad, _, _ in mismatches[:3])
