"""A fixed batch of generated queries over random small worlds, every road compared with the reference evaluator
of tests/query_oracle (written from the language's semantics, not from the compiler). A longer run:
`cd tests && ../.venv/bin/python -m query_oracle 5000 7` (`--world=shop` for the shop)."""
import pytest

from query_oracle.known import DUCKDB_WRONG_ROWS_GUARDED, KNOWN_OPEN_DUCKDB_WRONG_ROWS
from query_oracle.run import run


@pytest.mark.parametrize("seed", [11, 12, 13, 14])
def test_generated_queries_answer_as_the_reference_evaluator(seed):
    done, _, mismatches = run(75, seed, verbose=False)
    assert done == 75
    assert not mismatches, "\n".join(f"[{shape}] {q}\n  {bad}" for shape, q, bad, _, _ in mismatches[:3])


@pytest.mark.parametrize("seed", [37, 40])
def test_generated_reports_answer_as_the_reference_evaluator(seed):
    # Reports as users write them, over either world: several aggregates of different kinds per keys, compared,
    # cut, and in set operations.
    done, _, mismatches = run(40, seed, verbose=False, world="reports")
    assert done == 40
    assert not mismatches, "\n".join(f"[{shape}] {q}\n  {bad}" for shape, q, bad, _, _ in mismatches[:3])


@pytest.mark.parametrize("seed", [3])
def test_generated_aggregate_keys_answer_as_the_reference_evaluator(seed):
    # Entities counted per an aggregate of each one's own (shown or not, beside another key, filtered, cut), and
    # aggregates of such aggregates, over either world.
    done, _, mismatches = run(60, seed, ["agg_keys", "agg_of_aggs"], verbose=False, world="reports")
    assert done == 60
    assert not mismatches, "\n".join(f"[{shape}] {q}\n  {bad}" for shape, q, bad, _, _ in mismatches[:3])


@pytest.mark.parametrize("seed", [31])
def test_generated_shop_questions_answer_as_the_reference(seed):
    # A shop as a new user models it (customers, VIPs, orders, line items, products, a hierarchy of categories),
    # asked the questions users write after the guide; each question carries its own answer (gen_shop.py).
    from query_oracle.gen_shop import run as run_shop
    done, _, _, mismatches = run_shop(60, seed, verbose=False)
    assert done == 60
    assert not mismatches, [(c.shape, getattr(c, "desc", None), bad) for c, bad, _ in mismatches[:3]]


def test_every_shop_shape_answers_as_the_reference():
    from query_oracle.gen_shop import SHAPES, run as run_shop
    shapes = sorted(set(SHAPES))
    done, _, _, mismatches = run_shop(len(shapes) * 2, 7, shapes=shapes, verbose=False)
    assert not mismatches, [(c.shape, getattr(c, "desc", None), bad) for c, bad, _ in mismatches[:3]]


@pytest.mark.parametrize("name", sorted(KNOWN_OPEN_DUCKDB_WRONG_ROWS) + sorted(DUCKDB_WRONG_ROWS_GUARDED))
def test_known_duckdb_wrong_rows_still_hold(name):
    # When DuckDB answers a repro the same with its optimizer on and off, the fault is gone: drop its entry (and
    # the guard against it).
    import duckdb
    optimizer, repro = {**KNOWN_OPEN_DUCKDB_WRONG_ROWS, **DUCKDB_WRONG_ROWS_GUARDED}[name]
    statements = [s for s in repro.split(";") if s.strip()]
    answers = []
    for off in (False, True):
        con = duckdb.connect()
        if off:
            con.execute(f"SET disabled_optimizers = '{optimizer}'")
        last = {}
        for s in statements:
            rows = con.execute(s).fetchall()
            if s.strip().upper().startswith("SELECT"):
                last[len(last)] = sorted(rows, key=repr)
        answers.append(last)
        con.close()
    assert all(answers[0][i] != answers[1][i] for i in answers[0])
