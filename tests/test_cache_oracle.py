"""Questions asked again and again over changing data: a fixed batch of the repeat tester in tests/cache_oracle (new
parameter values, threads, writes by every road, schema changes, transactions), every road compared with the
reference evaluator of tests/query_oracle, and the cases it found. A longer run:
`cd tests && ../.venv/bin/python -m cache_oracle 3000 7`."""
import decimal
import random

import pytest

import dovra_duckdb as dv
from cache_oracle.run import run
from query_oracle.world import World, random_rows


@pytest.mark.parametrize("seed", [4, 12])
def test_repeated_questions_over_changing_data_answer_as_the_reference_evaluator(seed):
    done, answers, mismatches = run(150, seed, verbose=False)
    assert done == 150 and answers > 100
    assert not mismatches, "\n".join(f"{where} [{shape}] {q}\n  {bad}\n  after {history[-4:]}"
                                     for history, where, shape, q, bad in mismatches[:3])


@pytest.fixture()
def world():
    w = World(random_rows(random.Random(5)))
    yield w
    w.close()


def test_a_question_asked_again_after_its_decimals_widened_keeps_every_digit(world):
    m, Ord = world.model, world.concepts["Ord"]
    ask = lambda: m.select(Ord.oid, Ord.price)  # noqa: E731
    ask().to_df()
    m.con.execute("ALTER TABLE ord ALTER price TYPE DECIMAL(38, 10)")
    m.con.execute("UPDATE ord SET price = 123456789.1234567891 WHERE oid = 1")
    want = decimal.Decimal("123456789.1234567891")
    frame = ask().to_df()
    assert frame.loc[frame["oid"] == 1, "price"].iloc[0] == want
    assert [r["price"] for r in ask().to_dict() if r["oid"] == 1] == [want]


@pytest.mark.parametrize("on_raw", [False, True])
def test_the_text_of_a_parameterised_grouped_question_leaves_an_open_transaction_standing(world, on_raw):
    # The text is checked for columns beside a grouping aggregate before it is handed out; with a parameter that
    # check must not fail in a way that aborts the caller's transaction.
    m, Person = world.model, world.concepts["Person"]
    con = m.con._con if on_raw else m.con
    before = m.con.execute("SELECT count(*) FROM person").fetchone()[0]
    con.execute("BEGIN")
    con.execute("INSERT INTO person (pid, name, age) VALUES (100, 'new', 30)")
    q = m.where(Person.age >= dv.Parameter("lo")).select(Person.age, dv.count(Person).per(Person.age).alias("n"))
    text = q.to_sql()
    rows = dict(m.con.execute(text, {"lo": 30}).fetchall())
    assert rows[30] >= 1
    assert m.con.execute("SELECT count(*) FROM person").fetchone()[0] == before + 1
    con.execute("ROLLBACK")
    assert m.con.execute("SELECT count(*) FROM person").fetchone()[0] == before
