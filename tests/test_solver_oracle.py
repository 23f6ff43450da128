"""Optimisation models users write, solved through the library and checked against an answer worked out without it:
a fixed batch of the random tester in tests/solver_oracle (status, objective, the solution on every road, every
constraint met, a second solve after the data changed), and the cases it found. A longer run:
`cd tests && ../.venv/bin/python -m solver_oracle 500 7`."""
import contextlib
import io

import pytest

pytest.importorskip("highspy")

from dovra_duckdb import Float, Integer, Model, String, count  # noqa: E402
from dovra_duckdb import sum as dsum  # noqa: E402
from dovra_duckdb.reasoners.prescriptive import Problem  # noqa: E402
from solver_oracle.run import run  # noqa: E402


@pytest.mark.parametrize("seed", [8, 11])
def test_random_models_answer_as_the_reference(seed):
    done, found = run(20, seed)
    assert done == 20
    assert not found, "\n".join(f"#{i} {spec}\n  " + "\n  ".join(bad) for i, spec, bad in found[:3])


def _grouped(build_constraint, sense):
    """Items 1 (group 1, w 1, kind a), 2 and 3 (group 2, w 2 and 3, kind b); group 3 has none. x in [0, 10]; the
    objective is sum(x)."""
    with contextlib.redirect_stdout(io.StringIO()):
        m = Model()
    G = m.Concept("Grp", identify_by={"gid": Integer})
    Item = m.Concept("Item", identify_by={"code": Integer})
    Item.grp = m.Property(f"{Item} in {G}")
    Item.w = m.Property(f"{Item} has {Float:w}")
    Item.kind = m.Property(f"{Item} has {String:kind}")
    Item.x = m.Property(f"{Item} has {Float:x}")
    m.con.execute("INSERT INTO grp VALUES (1), (2), (3)")
    m.con.execute("INSERT INTO item (code, grp_id, w, kind) VALUES (1, 1, 1, 'a'), (2, 2, 2, 'b'), (3, 2, 3, 'b')")
    p = Problem(m)
    p.solve_for(Item.x, lower=0, upper=10)
    p.satisfy(build_constraint(G, Item))
    (p.maximize if sense == "max" else p.minimize)(dsum(Item.x))
    p.solve()
    per_group = dict(m.con.execute("SELECT grp_id, sum(x) FROM item GROUP BY grp_id").fetchall())
    return p, per_group


def _per(G, Item):
    return dsum(Item.x).per(G).where(Item.grp == G)


def _count(G, Item):
    return count(Item).per(G).where(Item.grp == G)


@pytest.mark.parametrize("constraint, sense, objective, per_group", [
    # data aggregated per group beside a sum grouped the same way is read group by group
    (lambda G, I: _per(G, I) <= _count(G, I), "max", 3, {1: 1, 2: 2}),
    (lambda G, I: _per(G, I) <= 2 * _count(G, I), "max", 6, {1: 2, 2: 4}),
    (lambda G, I: _per(G, I) >= _count(G, I), "min", 3, {1: 1, 2: 2}),
    (lambda G, I: _count(G, I) >= _per(G, I), "max", 3, {1: 1, 2: 2}),
    (lambda G, I: _per(G, I) <= dsum(I.w).per(G).where(I.grp == G), "max", 6, {1: 1, 2: 5}),
    (lambda G, I: dsum(I.x).per(I.kind) <= count(I).per(I.kind), "max", 3, {1: 1, 2: 2}),
    # data that does not range over the groups holds one value for each of them
    (lambda G, I: _per(G, I) <= count(I), "max", 6, {1: 3, 2: 3}),
])
def test_data_aggregated_per_group_beside_a_grouped_sum(constraint, sense, objective, per_group):
    p, got = _grouped(constraint, sense)
    assert p.termination_status() == "OPTIMAL"
    assert p.solve_info().objective_value == pytest.approx(objective)
    assert got == pytest.approx(per_group)
