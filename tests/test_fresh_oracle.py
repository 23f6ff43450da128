"""Fixed runs of the random interleaving tester of tests/fresh_oracle: random small models keeping derived answers,
writes by random roads and transactions held across steps, reads of random answers compared with a plain oracle over
the rows the model's connection reads. A longer run: `cd tests && ../.venv/bin/python -m fresh_oracle 3000 6841`."""
import pytest

from fresh_oracle.run import run


@pytest.mark.parametrize("n, seed, features", [
    (240, 6841, ()),
    (160, 7, ("wdist",)),  # a weighted view read beside transactions that other connections' commits leave behind
])
def test_random_interleavings_of_writes_and_reads_keep_every_answer_fresh(n, seed, features):
    done, bad = run(n, seed, per_model=80, verbose=False, features=features)
    assert done == n
    assert not bad, "\n".join(f"{where} {answer}@{road}: gave {got}, expected {want}\n  shape: {shape}\n  steps: "
                              f"{history}" for shape, (history, where, answer, road, got, want) in bad[:3])
