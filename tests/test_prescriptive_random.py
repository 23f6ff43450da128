"""Random linear and mixed-integer programs over model data, each solved through lumo and checked against highspy on
the same program: status and objective, the values written back (read through queries) and, for the LPs, the shadow
prices and reduced costs (stationarity and complementary slackness). The programs mix two decision variables (text
keys with '_' and '\\' in them, integer keys), rows grouped per concept, rows per instance, and rows that read one
variable through two sums (its coefficients add up)."""
import contextlib
import io
import random

import pytest

highspy = pytest.importorskip("highspy")

from dovra_duckdb import Float, Integer, Model, String  # noqa: E402
from dovra_duckdb import sum as dsum  # noqa: E402
from dovra_duckdb.reasoners.prescriptive import Problem  # noqa: E402
from test_prescriptive_solve import INF, direct  # noqa: E402

TOL = 1e-6


def _world(rng):
    groups = [(g, rng.randint(5, 40)) for g in range(rng.randint(2, 5))]
    items = []
    for i in range(rng.randint(4, 12)):
        code = rng.choice(["k", "k_", "k\\", "_k", "k__"]) + str(i) + rng.choice(["", "_1", "\\_"])
        items.append((code, rng.choice(groups)[0], rng.randint(0, 6), rng.randint(-3, 6), rng.randint(-4, 9),
                      rng.randint(1, 8)))
    bins = [(b, rng.randint(1, 5), rng.randint(-5, 6)) for b in range(rng.randint(2, 5))]
    return groups, items, bins, rng.randint(5, 30), rng.randint(10, 60)


def _ours(groups, items, bins, k_low, k_high, integer):
    with contextlib.redirect_stdout(io.StringIO()):
        m = Model()
    Group = m.Concept("Team", identify_by={"gid": Integer})
    Group.cap = m.Property(f"{Group} has {Float:cap}")
    Item = m.Concept("Item", identify_by={"code": String})
    Item.grp = m.Property(f"{Item} in {Group}")
    for member in ("a", "b", "c", "ub"):
        setattr(Item, member, m.Property(f"{Item} has " + format(Float, member)))
    Item.x = m.Property(f"{Item} has " + format(Integer if integer else Float, "x"))
    Bin = m.Concept("Bin", identify_by={"bid": Integer})
    Bin.w = m.Property(f"{Bin} has {Float:w}")
    Bin.c = m.Property(f"{Bin} has {Float:c}")
    Bin.y = m.Property(f"{Bin} has " + format(Integer if integer else Float, "y"))
    m.con.executemany("INSERT INTO team (gid, cap) VALUES (?, ?)", groups)
    m.con.executemany("INSERT INTO item (code, grp_id, a, b, c, ub) VALUES (?, ?, ?, ?, ?, ?)", items)
    m.con.executemany("INSERT INTO bin (bid, w, c) VALUES (?, ?, ?)", bins)
    p = Problem(m)
    kind = "int" if integer else "cont"
    p.solve_for(Item.x, type=kind, lower=0, upper=10)
    p.solve_for(Bin.y, type=kind, lower=0, upper=5)
    per_group = p.satisfy(dsum(Item.a * Item.x).per(Group).where(Item.grp == Group) <= Group.cap,
                          keyed_by={"team": Group})
    mixed = p.satisfy(dsum(Item.b * Item.x) + dsum(Bin.w * Bin.y) >= k_low)
    twice = p.satisfy(dsum(Item.a * Item.x) + dsum(Item.b * Item.x) <= k_high)
    per_item = p.satisfy(Item.x <= Item.ub, keyed_by={"item": Item})
    p.maximize(dsum(Item.c * Item.x) + dsum(Bin.c * Bin.y))
    p.solve()
    return m, p, (per_group, mixed, twice, per_item)


def _program(groups, items, bins, k_low, k_high):
    """The same program for highspy: columns items then bins, rows per group, mixed, twice, per item."""
    n = len(items) + len(bins)
    rows, lower, upper = [], [], []
    for gid, cap in groups:
        rows.append([it[2] if it[1] == gid else 0 for it in items] + [0] * len(bins))
        lower.append(-INF)
        upper.append(cap)
    rows.append([it[3] for it in items] + [b[1] for b in bins])
    lower.append(k_low)
    upper.append(INF)
    rows.append([it[2] + it[3] for it in items] + [0] * len(bins))
    lower.append(-INF)
    upper.append(k_high)
    for i, it in enumerate(items):
        rows.append([1 if j == i else 0 for j in range(n)])
        lower.append(-INF)
        upper.append(it[5])
    cost = [it[4] for it in items] + [b[2] for b in bins]
    return cost, rows, lower, upper, [0] * n, [10] * len(items) + [5] * len(bins)


@pytest.mark.parametrize("integer", [False, True])
def test_random_programs_match_highspy(integer):
    rng = random.Random(35 + integer)
    solved = 0
    for trial in range(12):
        groups, items, bins, k_low, k_high = _world(rng)
        m, p, constraints = _ours(groups, items, bins, k_low, k_high, integer)
        cost, rows, lower, upper, col_lower, col_upper = _program(groups, items, bins, k_low, k_high)
        status, objective, _ = direct(cost, rows, lower, upper, col_lower, col_upper,
                                      integer=[integer] * len(cost), maximize=True)
        assert p.termination_status() == status, trial
        if status != "OPTIMAL":
            assert m.con.execute("SELECT count(x) FROM item").fetchone() == (0,)
            continue
        solved += 1
        assert p.solve_info().objective_value == pytest.approx(objective, rel=TOL, abs=TOL), trial
        # The values written back, read through queries, are feasible and reach the optimum.
        x = dict(m.con.execute("SELECT code, x FROM item").fetchall())
        y = dict(m.con.execute("SELECT bid, y FROM bin").fetchall())
        values = [x[it[0]] for it in items] + [y[b[0]] for b in bins]
        assert sum(c * v for c, v in zip(cost, values)) == pytest.approx(objective, rel=TOL, abs=TOL)
        for row, lo, hi in zip(rows, lower, upper):
            activity = sum(a * v for a, v in zip(row, values))
            assert lo - TOL <= activity <= hi + TOL, trial
        assert all(col_lower[j] - TOL <= v <= col_upper[j] + TOL for j, v in enumerate(values))
        if integer:
            assert all(v == round(v) for v in values)
        assert p.variables[0].solved_values == pytest.approx({it[0]: x[it[0]] for it in items})
        assert p.variables[1].solved_values == pytest.approx({str(b[0]): y[b[0]] for b in bins})
        if not integer:
            _check_duals(m, p, constraints, groups, items, bins, cost, rows, lower, upper, values)
    assert solved >= 6


def _check_duals(m, p, constraints, groups, items, bins, cost, rows, lower, upper, values):
    """Shadow prices and reduced costs as HiGHS states them for the rows as written: c - A'y equals the reduced
    costs, and a row or column with a non-zero price is at the bound that price belongs to (a maximisation)."""
    per_group, mixed, twice, per_item = constraints

    def prices(c, key="id"):
        return {str(k): v for k, v in m.con.execute(f'SELECT "{key}", shadow_price FROM "{c.table_name}"').fetchall()}

    group_prices, item_prices = prices(per_group, "team"), prices(per_item, "item")
    duals = [group_prices.get(str(gid), 0.0) for gid, _ in groups]
    duals += [prices(mixed)["0"], prices(twice)["0"]]
    duals += [item_prices[it[0]] for it in items]
    reduced = {}
    for var in p.variables:
        reduced.update({(var.name, k): v for k, v in m.con.execute(
            f'SELECT id, reduced_cost FROM temp."{var.table_name}"').fetchall()})
    keys = [(p.variables[0].name, it[0]) for it in items] + [(p.variables[1].name, str(b[0])) for b in bins]
    for j, key in enumerate(keys):
        stationarity = cost[j] - sum(rows[i][j] * duals[i] for i in range(len(rows)))
        assert reduced[key] == pytest.approx(stationarity, abs=1e-6)
        if abs(reduced[key]) > 1e-7:
            # Maximising: a negative reduced cost holds the column at its lower bound, a positive one at its upper.
            assert values[j] == pytest.approx(0 if reduced[key] < 0 else (10 if j < len(items) else 5), abs=1e-6)
    for i, row in enumerate(rows):
        if abs(duals[i]) > 1e-7:
            activity = sum(a * v for a, v in zip(row, values))
            assert activity == pytest.approx(lower[i] if duals[i] < 0 else upper[i], abs=1e-6)
