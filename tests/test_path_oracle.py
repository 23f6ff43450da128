"""A fixed batch of random regular path queries and path traversals over random small graphs, every road compared
with the brute-force path evaluator of tests/path_oracle (written from the language's path semantics, not from the
walker). A longer run: `cd tests && ../.venv/bin/python -m path_oracle 500 7` (or `make probe-paths`)."""
import pytest

from path_oracle.run import run


@pytest.mark.parametrize("seed", [31, 32, 33, 34])
def test_generated_path_questions_answer_as_the_brute_force_evaluator(seed):
    asked, mismatches = run(6, seed, verbose=False)
    assert asked == 6 * 12
    assert not mismatches, "\n".join(f"{q}\n  {world}\n  {what}: {detail}" for world, q, what, detail in mismatches[:3])
