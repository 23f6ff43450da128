"""Model shapes a new user writes, each solved through lumo and checked against highspy on the same model: status,
objective, the values written back (read through queries) and the shadow prices."""
import contextlib
import io

import duckdb
import pytest

highspy = pytest.importorskip("highspy")

from dovra_duckdb import Float, Integer, Model, String  # noqa: E402
from dovra_duckdb import sum as dsum  # noqa: E402
from dovra_duckdb.reasoners.prescriptive import Problem  # noqa: E402
from test_prescriptive_solve import INF, direct  # noqa: E402


def _items(rows, extra=()):
    """Items (code, v, cap) with a decision property x, and any extra members."""
    with contextlib.redirect_stdout(io.StringIO()):
        m = Model()
    Item = m.Concept("Item", identify_by={"code": Integer})
    Item.v = m.Property(f"{Item} has {Float:v}")
    Item.cap = m.Property(f"{Item} has {Float:cap}")
    Item.x = m.Property(f"{Item} has {Float:x}")
    for member in extra:
        setattr(Item, member[0], m.Property(f"{Item} has " + format(member[1], member[0])))
    m.con.execute("INSERT INTO item (code, v, cap) VALUES " + ", ".join(
        "(" + ", ".join(_literal(c) for c in row) + ")" for row in rows))
    return m, Item


def _literal(value):
    if value is None:
        return "NULL"
    return "'" + str(value) + "'::DOUBLE" if value != value or value in (INF, -INF) else str(value)


def _written(m, column="x"):
    return dict(m.con.execute(f"SELECT code, {column} FROM item ORDER BY code").fetchall())


@pytest.mark.parametrize("total", [None, 11])
def test_two_variables_over_one_property_both_take_part(total):
    m, Item = _items([(1, 1, 1), (2, 1, 1), (3, 1, 1), (4, 1, 1)])
    p = Problem(m)
    p.solve_for(Item.x, upper=1, where=[Item.code <= 2])
    p.solve_for(Item.x, upper=5, where=[Item.code > 2])
    rows, lower, upper = [], [], []
    if total is not None:
        p.satisfy(dsum(Item.x) <= total)
        rows, lower, upper = [[1, 1, 1, 1]], [-INF], [total]
    p.maximize(dsum(Item.x))
    p.solve()
    status, objective, x = direct([1, 1, 1, 1], rows, lower, upper, [0] * 4, [1, 1, 5, 5], maximize=True)
    assert p.termination_status() == status == "OPTIMAL"
    assert p.solve_info().objective_value == pytest.approx(objective)
    written = _written(m)
    assert sum(written.values()) == pytest.approx(objective)
    assert all(0 <= written[c] <= (1 if c <= 2 else 5) + 1e-9 for c in written)
    if total is None:
        assert list(written.values()) == pytest.approx(x)


def test_two_variables_over_one_property_may_not_overlap():
    m, Item = _items([(1, 1, 1), (2, 1, 1)])
    p = Problem(m)
    p.solve_for(Item.x, upper=1, where=[Item.code <= 2])
    p.solve_for(Item.x, upper=5, where=[Item.code >= 2])
    p.maximize(dsum(Item.x))
    with pytest.raises(duckdb.Error, match="disjoint where= filters"):
        p.solve()
    assert set(_written(m).values()) == {None}


def test_rules_over_solved_values_read_the_solution():
    m, Item = _items([(1, 3, 1), (2, -1, 1), (3, 2, 1)], extra=[("used", Integer)])
    m.where(Item.x > 0.5).define(Item.used(1))
    p = Problem(m)
    p.solve_for(Item.x, lower=0, upper=1)
    p.maximize(dsum(Item.v * Item.x))
    p.solve()
    _, _, x = direct([3, -1, 2], [], [], [], [0] * 3, [1] * 3, maximize=True)
    used = m.where(Item.used == 1).select(Item.code).to_df()
    assert sorted(used["code"].tolist()) == [c for c, v in zip((1, 2, 3), x) if v > 0.5] == [1, 3]


def test_a_key_that_names_nothing_is_refused_before_solving():
    m, Item = _items([(1, 3, 1), (2, 1, 1)])
    p = Problem(m)
    p.solve_for(Item.x, lower=0, upper=1)
    p.satisfy(Item.x <= Item.cap, keyed_by={"nothing": String})
    p.maximize(dsum(Item.v * Item.x))
    with pytest.raises(duckdb.Error, match='keyed_by names "nothing"'):
        p.solve()
    assert set(_written(m).values()) == {None}


def test_keyed_per_row_constraint_reports_each_row():
    m, Item = _items([(1, 3, 2), (2, 1, 4), (3, -1, 1)])
    p = Problem(m)
    p.solve_for(Item.x, lower=0)
    c = p.satisfy(Item.x <= Item.cap, keyed_by={"item": Item})
    p.maximize(dsum(Item.v * Item.x))
    p.solve()
    status, objective, x = direct([3, 1, -1], [[1, 0, 0], [0, 1, 0], [0, 0, 1]], [-INF] * 3, [2, 4, 1], [0] * 3,
                                  [INF] * 3, maximize=True)
    assert p.termination_status() == status and p.solve_info().objective_value == pytest.approx(objective)
    assert list(_written(m).values()) == pytest.approx(x)
    rows = m.con.execute(f'SELECT item, shadow_price FROM "{c.table_name}" ORDER BY item').fetchall()
    assert rows == [(1, pytest.approx(3.0)), (2, pytest.approx(1.0)), (3, pytest.approx(0.0))]


@pytest.mark.parametrize("data_on_the_right", [True, False])
def test_shadow_price_does_not_depend_on_the_side_the_data_stands_on(data_on_the_right):
    m, Item = _items([(1, 3, 2)])
    p = Problem(m)
    p.solve_for(Item.x, lower=0)
    c = p.satisfy(Item.x <= Item.cap if data_on_the_right else Item.cap >= Item.x)
    p.maximize(dsum(Item.v * Item.x))
    p.solve()
    h = highspy.Highs()
    h.setOptionValue("output_flag", False)
    h.addVar(0, INF)
    h.changeColCost(0, 3)
    h.addRow(-INF, 2, 1, [0], [1.0])
    h.changeObjectiveSense(highspy.ObjSense.kMaximize)
    h.run()
    dual = h.getSolution().row_dual[0]
    rows = m.con.execute(f'SELECT shadow_price FROM "{c.table_name}"').fetchall()
    assert rows == [(pytest.approx(dual),)] and dual == pytest.approx(3.0)


@pytest.mark.parametrize("rows, bounds, message", [
    ([(1, None, 1), (2, 1, 1)], {}, "NULL coefficient for the decision variable instance 1"),
    ([(1, 3, None), (2, 1, 1)], {"upper": "cap"}, "NULL upper bound for its instance 1"),
    ([(1, 3, None), (2, 1, 1)], {"per_row": True}, "reads a NULL value from its data for the row keyed 1"),
])
def test_missing_data_is_refused_naming_where(rows, bounds, message):
    m, Item = _items(rows)
    p = Problem(m)
    p.solve_for(Item.x, lower=0, **{k: getattr(Item, v) for k, v in bounds.items() if k != "per_row"})
    p.satisfy(Item.x <= Item.cap if "per_row" in bounds else dsum(Item.x) <= 5)
    p.maximize(dsum(Item.v * Item.x))
    with pytest.raises(duckdb.Error, match=message):
        p.solve()


def test_of_several_parts_with_missing_data_the_first_is_refused():
    """The constraints and the objective are read side by side: when more than one meets missing data, the refusal
    is still the one a reading in declaration order meets first."""
    for _ in range(5):
        m, Item = _items([(code, None if code == 7 else 1, None if code == 3 else 2) for code in range(2000)])
        p = Problem(m)
        p.solve_for(Item.x, lower=0)
        p.satisfy(dsum(Item.x) <= 5000)
        p.satisfy(Item.x <= Item.cap)
        p.satisfy(Item.x <= Item.cap + 1)
        p.maximize(dsum(Item.v * Item.x))
        with pytest.raises(duckdb.Error, match="constraint Constraint_2 reads a NULL value from its data for the row "
                                               "keyed 3"):
            p.solve()


NAN = float("nan")


# (v, cap) of item 1 (item 2 holds (1, 1)); the form of the problem; what the refusal says.
@pytest.mark.parametrize("v, cap, form, message", [
    (NAN, 1, "objective", r"the objective has a NaN coefficient for the decision variable instance 1 \(it reads "
                          r"Item\.v\)"),
    (INF, 1, "objective", r"the objective has an infinite coefficient for the decision variable instance 1 \(it "
                          r"reads Item\.v\)"),
    (1, NAN, "weighted sum", r"constraint Constraint_1 has a NaN coefficient for the decision variable instance 1 "
                             r"\(it reads Item\.cap\)"),
    (1, -INF, "weighted sum", r"constraint Constraint_1 has an infinite coefficient for the decision variable "
                              r"instance 1 \(it reads Item\.cap\)"),
    (1, NAN, "per row", r"constraint Constraint_1 reads a NaN value from its data for the row keyed 1 \(it reads "
                        r"Item\.cap\)"),
    (1, -INF, "per row", r"constraint Constraint_1 reads an infinite value from its data for the row keyed 1 "
                         r"\(it reads Item\.cap\)"),
    (1, -INF, "per row at least", None),
    (1, NAN, "upper bound", r"variable Variable_1 has a NaN upper bound for its instance 1 \(it reads Item\.cap\)"),
    (1, -INF, "upper bound", r"variable Variable_1 has an infinite upper bound for its instance 1 \(it reads "
                             r"Item\.cap\)"),
    (1, INF, "lower bound", r"variable Variable_1 has an infinite lower bound for its instance 1 \(it reads "
                            r"Item\.cap\)"),
])
def test_nan_and_infinite_data_is_refused_naming_where(v, cap, form, message):
    """NaN is no number to solve with, and HiGHS takes an infinity only as an open bound: a refusal names the part
    of the problem, the property and the instance, and nothing is written back."""
    m, Item = _items([(1, v, cap), (2, 1, 1)])
    p = Problem(m)
    bound = {"upper bound": {"lower": 0, "upper": Item.cap}, "lower bound": {"lower": Item.cap, "upper": 9}}
    p.solve_for(Item.x, **bound.get(form, {"lower": 0, "upper": 3}))
    if form == "weighted sum":
        p.satisfy(dsum(Item.cap * Item.x) <= 1)
    elif form.startswith("per row"):
        p.satisfy(Item.x >= Item.cap if form.endswith("at least") else Item.x <= Item.cap)
    p.maximize(dsum(Item.v * Item.x))
    if message is None:
        # x >= -inf is no bound at all: solved as x <= 3.
        p.solve()
        assert p.termination_status() == "OPTIMAL" and _written(m) == {1: pytest.approx(3), 2: pytest.approx(3)}
        return
    with pytest.raises(duckdb.Error, match=message):
        p.solve()
    assert _written(m) == {1: None, 2: None}


# Item 2 (worth 2, cap 1) takes what its bounds allow, item 1 (worth 1, cap infinite) the rest of the sum's 6.
@pytest.mark.parametrize("cap, form, best", [
    (INF, "per row", {1: 4.0, 2: 1.0}),  # x1 <= inf lifts nothing below x1's own upper bound 4
    (INF, "upper bound", {1: 5.0, 2: 1.0}),
    (-INF, "lower bound", {1: 2.0, 2: 4.0}),
])
def test_infinite_data_that_opens_a_bound_is_no_bound(cap, form, best):
    m, Item = _items([(1, 1, cap), (2, 2, 1)])
    p = Problem(m)
    bounds = {"upper bound": {"lower": 0, "upper": Item.cap}, "lower bound": {"lower": Item.cap, "upper": 4}}
    p.solve_for(Item.x, **bounds.get(form, {"lower": 0, "upper": 4}))
    if form == "per row":
        p.satisfy(Item.x <= Item.cap)
    p.satisfy(dsum(Item.x) <= 6)
    p.maximize(dsum(Item.v * Item.x))
    p.solve()
    assert p.termination_status() == "OPTIMAL"
    assert _written(m) == pytest.approx(best)


@pytest.mark.parametrize("type_, groups, expected", [
    (String, ["a", "", ""], {"a", ""}),
    (Integer, [1, 0, 0], {1, 0}),
    (String, ["a", "", None], "is NULL"),
    (Integer, [1, None, 2], "is NULL"),
])
def test_group_keys_neither_merge_nor_turn_null_into_empty(type_, groups, expected):
    """Each group of a sum's per(...) keys reports under its own key: '' is a key of its own, and a NULL group is
    never written as '' (or as anything else)."""
    m, Item = _items([(i + 1, 1, 1) for i in range(len(groups))], extra=[("grp", type_)])
    for i, g in enumerate(groups):
        m.con.execute("UPDATE item SET grp = ? WHERE code = ?", (g, i + 1))
    p = Problem(m)
    p.solve_for(Item.x, lower=0, upper=2)
    c = p.satisfy(dsum(Item.x).per(Item.grp) <= 1, keyed_by={"grp": type_})
    p.maximize(dsum(Item.x))
    if isinstance(expected, str):
        with pytest.raises(ValueError, match="constraint 'Constraint_1' has a group whose key 'grp' is NULL"):
            p.solve()
        assert set(_written(m).values()) == {None}
        return
    p.solve()
    rows = m.con.execute(f'SELECT grp, shadow_price FROM "{c.table_name}"').fetchall()
    assert {r[0] for r in rows} == expected and len(rows) == 2
    assert all(r[1] == pytest.approx(1.0) for r in rows)


@pytest.mark.parametrize("member, type_, var_type, message", [
    ("qty", Integer, "cont", "would be written back cut to 2"),
    ("label", String, None, "holds String values"),
])
def test_variable_whose_column_cannot_hold_the_solution_is_refused(member, type_, var_type, message):
    m, Item = _items([(1, 3, 1)], extra=[(member, type_)])
    p = Problem(m)
    with pytest.raises(TypeError, match=message):
        p.solve_for(getattr(Item, member), type=var_type)
    assert p.variables == []


def test_conflict_from_bounds_alone_is_found():
    m, Item = _items([(1, 3, 1), (2, 1, 1)])
    p = Problem(m)
    p.solve_for(Item.x, lower=2, upper=1)
    p.satisfy(dsum(Item.x) <= 5)
    p.maximize(dsum(Item.v * Item.x))
    p.solve(conflict=True)
    status, _, _ = direct([3, 1], [[1, 1]], [-INF], [5], [2, 2], [1, 1], maximize=True)
    assert p.termination_status() == status == "INFEASIBLE"
    assert p.solve_info().conflict_status == "CONFLICT_FOUND"


def test_conflict_search_out_of_time_says_not_searched():
    # 5,000 rows, every one of them part of the conflict (each x is capped by its row alone, and the sum must pass
    # all the caps): the search has far too little time to check every row.
    n = 5000
    m, Item = _items([(i, 1, 1) for i in range(n)])
    p = Problem(m)
    p.solve_for(Item.x, lower=0)
    p.satisfy(Item.x <= Item.cap)
    p.satisfy(dsum(Item.x) >= n + 1)
    p.maximize(dsum(Item.v * Item.x))
    p.solve(conflict=True, time_limit_sec=0.3)
    assert p.termination_status() == "INFEASIBLE"
    assert p.solve_info().conflict_status == "NOT_SEARCHED" and not p.solve_info().conflict


@pytest.mark.parametrize("form", ["per", "two arguments", "ungrouped"])
def test_all_different_within_groups(form):
    from dovra_duckdb.reasoners.prescriptive import all_different

    with contextlib.redirect_stdout(io.StringIO()):
        m = Model()
    J = m.Concept("J", identify_by={"jid": Integer})
    J.mach = m.Property(f"{J} on {String:mach}")
    J.slot = m.Property(f"{J} has {Integer:slot}")
    m.con.execute("INSERT INTO j (jid, mach) VALUES (1, 'A'), (2, 'A'), (3, 'B'), (4, 'B')")
    p = Problem(m)
    p.solve_for(J.slot, type="int", lower=1, upper=2)
    if form == "per":
        p.satisfy(all_different(J.slot).per(J.mach))
    elif form == "two arguments":
        p.satisfy(all_different(J.mach, J.slot))
    else:
        p.satisfy(all_different(J.slot))
    p.minimize(dsum(J.slot))
    p.solve()
    # Two values in [1, 2] differ exactly when they sum to 3; four cannot all differ.
    rows = [[1, 1, 0, 0], [0, 0, 1, 1]] if form != "ungrouped" else [[1, 1, 0, 0], [0, 0, 1, 1], [1, 0, 1, 0],
                                                                    [0, 1, 0, 1], [1, 0, 0, 1], [0, 1, 1, 0]]
    status, objective, _ = direct([1] * 4, rows, [3] * len(rows), [3] * len(rows), [1] * 4, [2] * 4,
                                  integer=[True] * 4)
    assert p.termination_status() == status == ("INFEASIBLE" if form == "ungrouped" else "OPTIMAL")
    if status == "OPTIMAL":
        assert p.solve_info().objective_value == pytest.approx(objective) == 6
        slots = m.con.execute("SELECT mach, list(slot ORDER BY slot) FROM j GROUP BY mach ORDER BY mach").fetchall()
        assert slots == [("A", [1, 2]), ("B", [1, 2])]


@pytest.mark.parametrize("covers, expected", [
    ([("A", 1), ("A", 2), ("B", 2)], "INFEASIBLE"),  # element 3 is in no bag: its empty sum is 0, below 1
    ([("A", 1), ("A", 2), ("B", 2), ("C", 3)], "OPTIMAL"),
])
def test_grouped_sum_keeps_groups_without_members(covers, expected):
    with contextlib.redirect_stdout(io.StringIO()):
        m = Model()
    Elem = m.Concept("Elem", identify_by={"eid": Integer})
    Bag = m.Concept("Bag", identify_by={"bid": String})
    Bag.pick = m.Property(f"{Bag} has {Integer:pick}")
    Cov = m.Concept("Cov", identify_by={"cid": Integer})
    Cov.elem = m.Property(f"{Cov} covers {Elem}")
    Cov.bag = m.Property(f"{Cov} in {Bag}")
    bags = sorted({b for b, _ in covers})
    m.con.execute("INSERT INTO elem VALUES (1), (2), (3)")
    m.con.execute("INSERT INTO bag (bid) VALUES " + ", ".join(f"('{b}')" for b in bags))
    m.con.execute("INSERT INTO cov (cid, elem_id, bag_id) VALUES "
                  + ", ".join(f"({i}, {e}, '{b}')" for i, (b, e) in enumerate(covers)))
    p = Problem(m)
    p.solve_for(Bag.pick, type="bin")
    p.satisfy(dsum(Cov.bag.pick).per(Elem).where(Cov.elem == Elem) >= 1)
    p.minimize(dsum(Bag.pick))
    p.solve()
    a = [[1 if (b, e) in covers else 0 for b in bags] for e in (1, 2, 3)]
    status, objective, x = direct([1] * len(bags), a, [1] * 3, [INF] * 3, [0] * len(bags), [1] * len(bags),
                                  integer=[True] * len(bags))
    assert p.termination_status() == status == expected
    if expected == "OPTIMAL":
        assert p.solve_info().objective_value == pytest.approx(objective)
        picked = dict(m.con.execute("SELECT bid, pick FROM bag").fetchall())
        assert [picked[b] for b in bags] == pytest.approx(x)


def _infeasible(n, rows, lower, upper, integer):
    status, _, _ = direct([0] * n, rows, lower, upper, [0] * n, [10] * n, integer=[integer] * n)
    return status == "INFEASIBLE"


@pytest.mark.parametrize("integer", [False, True])
def test_conflict_is_an_irreducible_infeasible_subset(integer):
    # Random infeasible programs: the rows reported in conflict are infeasible together (with the variables'
    # bounds), and each of them is needed, as highspy finds on the same rows.
    import random

    rng = random.Random(11 + integer)
    checked = 0
    for _ in range(60):
        if checked == 6:
            break
        n, k = rng.randint(3, 6), rng.randint(4, 12)
        a = [[rng.choice([0, 0, rng.randint(-5, 5)]) for _ in range(n)] for _ in range(k)]
        sense = [rng.random() < 0.5 for _ in range(k)]
        rhs = [sum(v * rng.random() * 10 for v in row) + rng.gauss(0, 8) for row in a]
        rhs = [round(v) if integer else round(v, 2) for v in rhs]
        lower = [r if ge else -INF for r, ge in zip(rhs, sense)]
        upper = [INF if ge else r for r, ge in zip(rhs, sense)]
        if not _infeasible(n, a, lower, upper, integer):
            continue
        checked += 1
        with contextlib.redirect_stdout(io.StringIO()):
            m = Model()
        V = m.Concept("V", identify_by={"j": Integer})
        V.x = m.Property(f"{V} has " + format(Integer if integer else Float, "x"))
        for i in range(k):
            setattr(V, f"a{i}", m.Property(f"{V} has " + format(Float, f"a{i}")))
        m.con.execute(f"INSERT INTO v (j, {', '.join(f'a{i}' for i in range(k))}) VALUES " + ", ".join(
            "(" + ", ".join(str(v) for v in [j] + [a[i][j] for i in range(k)]) + ")" for j in range(n)))
        p = Problem(m)
        p.solve_for(V.x, type="int" if integer else "cont", lower=0, upper=10)
        constraints = []
        for i in range(k):
            row = dsum(getattr(V, f"a{i}") * V.x)
            constraints.append(p.satisfy(row >= rhs[i] if sense[i] else row <= rhs[i]))
        p.solve(conflict=True)
        assert p.termination_status() == "INFEASIBLE"
        assert p.solve_info().conflict_status == "CONFLICT_FOUND"
        flagged = [i for i, c in enumerate(constraints)
                   if m.con.execute(f'SELECT max(in_conflict) FROM "{c.table_name}"').fetchone()[0] == 1]
        pick = lambda rows: ([a[i] for i in rows], [lower[i] for i in rows], [upper[i] for i in rows])  # noqa: E731
        assert flagged and _infeasible(n, *pick(flagged), integer)
        for i in flagged:
            assert not _infeasible(n, *pick([r for r in flagged if r != i]), integer)
    assert checked == 6


@pytest.mark.parametrize("text, where, message", [
    ("3", "objective", r"the objective reads Item\.label \(VARCHAR\) as a number"),
    ("abc", "coefficient", r"constraint \w+ reads Item\.label \(VARCHAR\) as a number"),
    ("5", "right-hand side", r"constraint \w+ reads Item\.label \(VARCHAR\) as a number"),
    ("5", "bound", r"variable \w+ reads Item\.label \(VARCHAR\) as a number"),
])
def test_text_where_a_number_belongs_is_refused_naming_it(text, where, message):
    m, Item = _items([(1, 3, 2), (2, 1, 1)], extra=[("label", String)])
    m.con.execute(f"UPDATE item SET label = '{text}'")
    p = Problem(m)
    p.solve_for(Item.x, lower=0, upper=Item.label if where == "bound" else 4)
    c = p.satisfy(dsum(Item.label * Item.x) <= 5 if where == "coefficient"
                  else Item.x <= Item.label if where == "right-hand side" else dsum(Item.x) <= 5)
    p.maximize(dsum((Item.label if where == "objective" else Item.v) * Item.x))
    with pytest.raises(duckdb.Error, match=message):
        p.solve()
    # Refused before anything was solved or written: no values, no report, an empty constraint table.
    assert p.termination_status() == "UNDEFINED"
    assert m.con.execute("SELECT count(x) FROM item").fetchone() == (0,)
    assert m.con.execute(f'SELECT count(*) FROM "{c.table_name}"').fetchone() == (0,)


@pytest.mark.parametrize("composite", [False, True])
def test_verify_reads_a_requirement_through_a_path(composite):
    # Cov.bag.pick reads the decision property through a relationship to a concept with a one- or two-part key.
    with contextlib.redirect_stdout(io.StringIO()):
        m = Model()
    Elem = m.Concept("Elem", identify_by={"eid": Integer})
    Bag = m.Concept("Bag", identify_by={"bid": String, "part": Integer} if composite else {"bid": String})
    Bag.pick = m.Property(f"{Bag} has {Integer:pick}")
    Cov = m.Concept("Cov", identify_by={"cid": Integer})
    Cov.elem = m.Property(f"{Cov} covers {Elem}")
    Cov.bag = m.Property(f"{Cov} in {Bag}")
    covers = [("A", 1), ("A", 2), ("B", 2), ("C", 3), ("B", 3)]
    key = (lambda b: b + "_1") if composite else (lambda b: b)
    m.con.execute("INSERT INTO elem VALUES (1), (2), (3)")
    m.con.execute("INSERT INTO bag (bid" + (", part" if composite else "") + ") VALUES "
                  + ", ".join(f"('{b}'" + (", 1)" if composite else ")") for b in "ABC"))
    m.con.execute("INSERT INTO cov (cid, elem_id, bag_id) VALUES "
                  + ", ".join(f"({i}, {e}, '{key(b)}')" for i, (b, e) in enumerate(covers)))
    p = Problem(m)
    p.solve_for(Bag.pick, type="bin")
    req = m.require(dsum(Cov.bag.pick).per(Elem).where(Cov.elem == Elem) >= 1)
    p.satisfy(req)
    p.minimize(dsum(Bag.pick))
    p.solve()
    a = [[1 if (b, e) in covers else 0 for b in "ABC"] for e in (1, 2, 3)]
    status, objective, x = direct([1] * 3, a, [1] * 3, [INF] * 3, [0] * 3, [1] * 3, integer=[True] * 3)
    assert p.termination_status() == status == "OPTIMAL"
    assert p.solve_info().objective_value == pytest.approx(objective)
    assert [v for _, v in m.con.execute("SELECT bid, pick FROM bag ORDER BY bid").fetchall()] == pytest.approx(x)
    p.verify(req)
    m.con.execute("UPDATE bag SET pick = 0")
    with contextlib.redirect_stdout(io.StringIO()), pytest.raises(ValueError, match="violated"):
        p.verify(req)


@pytest.mark.parametrize("composite", [False, True])
@pytest.mark.parametrize("relation, rhs", [("<=", 1), ("<=", -1), ("==", 1), ("==", 0)])
def test_empty_groups_hold_for_every_relation(composite, relation, rhs):
    # Element 3 is in no bag: its group sums to 0, for a one- or two-part element key alike.
    with contextlib.redirect_stdout(io.StringIO()):
        m = Model()
    Elem = m.Concept("Elem", identify_by={"eid": Integer, "zone": String} if composite else {"eid": Integer})
    Bag = m.Concept("Bag", identify_by={"bid": String})
    Bag.pick = m.Property(f"{Bag} has {Integer:pick}")
    Cov = m.Concept("Cov", identify_by={"cid": Integer})
    Cov.elem = m.Property(f"{Cov} covers {Elem}")
    Cov.bag = m.Property(f"{Cov} in {Bag}")
    covers, zone = [("A", 1), ("A", 2), ("B", 2)], {1: "n", 2: "n", 3: "s"}
    m.con.execute("INSERT INTO elem " + ("(eid, zone) VALUES (1, 'n'), (2, 'n'), (3, 's')" if composite
                                         else "VALUES (1), (2), (3)"))
    m.con.execute("INSERT INTO bag (bid) VALUES ('A'), ('B')")
    key = (lambda e: f"'{e}_{zone[e]}'") if composite else str
    m.con.execute("INSERT INTO cov (cid, elem_id, bag_id) VALUES "
                  + ", ".join(f"({i}, {key(e)}, '{b}')" for i, (b, e) in enumerate(covers)))
    p = Problem(m)
    p.solve_for(Bag.pick, type="bin")
    group = dsum(Cov.bag.pick).per(Elem).where(Cov.elem == Elem)
    p.satisfy(group <= rhs if relation == "<=" else group == rhs)
    p.maximize(dsum(Bag.pick))
    p.solve()
    a = [[1 if (b, e) in covers else 0 for b in "AB"] for e in (1, 2, 3)]
    status, objective, _ = direct([1, 1], a, [-INF if relation == "<=" else rhs] * 3, [rhs] * 3, [0, 0], [1, 1],
                                  integer=[True, True], maximize=True)
    assert p.termination_status() == status
    if status == "OPTIMAL":
        assert p.solve_info().objective_value == pytest.approx(objective)


@pytest.mark.parametrize("concept, key", [("Item", "name"), ("Name", "grp")])
def test_members_named_name_never_stand_in_for_a_variables_or_constraints_own_name(concept, key):
    """A constraint keyed by "name" has a member name; a variable over a concept called Name has a member name (its
    link to that concept): the problem still reads each one's own name."""
    with contextlib.redirect_stdout(io.StringIO()):
        m = Model()
    Base = m.Concept(concept, identify_by={"code": Integer})
    setattr(Base, key, m.Property(f"{Base} has " + format(String, key)))
    Base.x = m.Property(f"{Base} has {Float:x}")
    m.con.execute(f"INSERT INTO {concept.lower()} (code, {key}) VALUES (1, 'a'), (2, 'a'), (3, 'b')")
    p = Problem(m)
    p.solve_for(Base.x, lower=0, upper=5)
    c = p.satisfy(dsum(Base.x).per(getattr(Base, key)) <= 1, keyed_by={key: String})
    p.maximize(dsum(Base.x))
    p.solve()
    assert p.termination_status() == "OPTIMAL" and p.solve_info().objective_value == pytest.approx(2.0)
    rows = m.con.execute(f'SELECT "{key}", shadow_price FROM "{c.table_name}" ORDER BY 1').fetchall()
    assert rows == [("a", pytest.approx(1.0)), ("b", pytest.approx(1.0))]
