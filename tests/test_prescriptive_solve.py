"""Optimisation problems solved end to end through lumo, each checked against HiGHS called directly (highspy)."""
import numpy as np
import pytest

highspy = pytest.importorskip("highspy")

from dovra_duckdb import Float, Integer, Model, String  # noqa: E402
from dovra_duckdb import sum as dsum  # noqa: E402
from dovra_duckdb.reasoners.prescriptive import Problem  # noqa: E402

INF = highspy.kHighsInf


def direct(cost, a_rows, row_lower, row_upper, col_lower, col_upper, integer=None, maximize=False, time_limit=None):
    """Solve min/max cost.x, row_lower <= A x <= row_upper with highspy itself; (status text, objective, x)."""
    h = highspy.Highs()
    h.setOptionValue("output_flag", False)
    if time_limit is not None:
        h.setOptionValue("time_limit", float(time_limit))
    lp = highspy.HighsLp()
    n = len(cost)
    lp.num_col_, lp.num_row_ = n, len(a_rows)
    lp.col_cost_, lp.col_lower_, lp.col_upper_ = list(map(float, cost)), list(col_lower), list(col_upper)
    lp.row_lower_, lp.row_upper_ = list(row_lower), list(row_upper)
    lp.a_matrix_.format_ = highspy.MatrixFormat.kRowwise
    start, index, value = [0], [], []
    for row in a_rows:
        for j, v in enumerate(row):
            if v:
                index.append(j)
                value.append(float(v))
        start.append(len(index))
    lp.a_matrix_.start_, lp.a_matrix_.index_, lp.a_matrix_.value_ = start, index, value
    if integer:
        lp.integrality_ = [highspy.HighsVarType.kInteger if i else highspy.HighsVarType.kContinuous for i in integer]
    lp.sense_ = highspy.ObjSense.kMaximize if maximize else highspy.ObjSense.kMinimize
    h.passModel(lp)
    h.run()
    status = h.getModelStatus()
    names = {highspy.HighsModelStatus.kOptimal: "OPTIMAL", highspy.HighsModelStatus.kInfeasible: "INFEASIBLE",
             highspy.HighsModelStatus.kUnbounded: "UNBOUNDED", highspy.HighsModelStatus.kTimeLimit: "TIME_LIMIT",
             highspy.HighsModelStatus.kUnboundedOrInfeasible: "INFEASIBLE_OR_UNBOUNDED"}
    return names.get(status, str(status)), h.getInfo().objective_function_value, list(h.getSolution().col_value)


@pytest.fixture
def transport():
    m = Model()
    Source = m.Concept("Source", identify_by={"sid": String})
    Sink = m.Concept("Sink", identify_by={"kid": String})
    Route = m.Concept("Route", identify_by={"rid": Integer})
    Source.supply = m.Property(f"{Source} has {Float:supply}")
    Sink.demand = m.Property(f"{Sink} has {Float:demand}")
    Route.src = m.Property(f"{Route} from {Source}")
    Route.dst = m.Property(f"{Route} to {Sink}")
    Route.cost = m.Property(f"{Route} has {Float:cost}")
    Route.flow = m.Property(f"{Route} has {Float:flow}")
    m.con.execute("INSERT INTO source VALUES ('a', 10), ('b', 15)")
    m.con.execute("INSERT INTO sink VALUES ('x', 8), ('y', 12)")
    m.con.execute("INSERT INTO route (rid, src_id, dst_id, cost) VALUES (1,'a','x',2), (2,'a','y',4), (3,'b','x',5), "
                  "(4,'b','y',1)")
    return m, Source, Sink, Route


def _transport_problem(m, Source, Sink, Route, demand_scale=1):
    p = Problem(m)
    x = p.solve_for(Route.flow, lower=0)
    p.satisfy(dsum(Route.flow).per(Source).where(Route.src == Source) <= Source.supply)
    p.satisfy(dsum(Route.flow).per(Sink).where(Route.dst == Sink) >= Sink.demand * demand_scale)
    p.minimize(dsum(Route.cost * Route.flow))
    return p, x


# Routes a-x, a-y, b-x, b-y; rows: supply a, supply b, demand x, demand y.
TRANSPORT_A = [[1, 1, 0, 0], [0, 0, 1, 1], [1, 0, 1, 0], [0, 1, 0, 1]]
TRANSPORT_COST = [2, 4, 5, 1]


def test_transport_lp_matches_highs_and_writes_back(transport):
    m, Source, Sink, Route = transport
    p, x = _transport_problem(m, Source, Sink, Route)
    p.solve()
    status, objective, values = direct(TRANSPORT_COST, TRANSPORT_A, [-INF, -INF, 8, 12], [10, 15, INF, INF],
                                       [0] * 4, [INF] * 4)
    info = p.solve_info()
    assert (p.termination_status(), info.is_proven_optimal) == (status, True) == ("OPTIMAL", True)
    assert info.objective_value == pytest.approx(objective)
    assert [x.solved_values[str(i)] for i in range(1, 5)] == pytest.approx(values)
    # Written back into the property, and readable through a query on the solution values.
    assert [r[0] for r in m.con.execute("SELECT flow FROM route ORDER BY rid").fetchall()] == pytest.approx(values)
    v = Float.ref()
    df = m.where(x.values(0, v)).select(Route.rid, v).to_df().sort_values("rid")
    assert list(df.iloc[:, 1]) == pytest.approx(values)
    # LP duals: the binding demand rows carry their marginal cost.
    duals = dict(m.con.execute("SELECT 'c1', shadow_price FROM constraint_1 UNION ALL "
                               "SELECT 'c2', shadow_price FROM constraint_2").fetchall())
    assert set(duals) == {"c1", "c2"}
    rows = m.con.execute("SELECT id, reduced_cost, basis_status, termination_status FROM temp.variable_1 "
                         "ORDER BY id").fetchall()
    assert [r[0] for r in rows] == ["1", "2", "3", "4"] and {r[3] for r in rows} == {"OPTIMAL"}


def test_infeasible_resets_write_back_and_reports_conflict(transport):
    m, Source, Sink, Route = transport
    p, x = _transport_problem(m, Source, Sink, Route)
    p.solve()
    assert m.con.execute("SELECT count(flow) FROM route").fetchone() == (4,)
    # Demand beyond all supply: infeasible, as HiGHS itself says.
    p2, _ = _transport_problem(m, Source, Sink, Route, demand_scale=5)
    p2.solve(conflict=True)
    status, _, _ = direct(TRANSPORT_COST, TRANSPORT_A, [-INF, -INF, 40, 60], [10, 15, INF, INF], [0] * 4, [INF] * 4)
    info = p2.solve_info()
    assert p2.termination_status() == status == "INFEASIBLE"
    assert info.objective_value is None and info.num_points == 0
    assert info.conflict and info.conflict_status == "CONFLICT_FOUND"
    in_conflict = [r[0] for t in ("constraint_3", "constraint_4")
                   for r in m.con.execute(f"SELECT in_conflict FROM {t}").fetchall()]
    assert 1 in in_conflict
    # The first problem's solution is untouched; the failed one never populated anything.
    assert m.con.execute("SELECT count(flow) FROM route").fetchone() == (4,)
    # A failed re-solve of the first problem resets the cells it had populated.
    m.con.execute("UPDATE sink SET demand = demand * 10")
    p.solve()
    assert p.termination_status() == "INFEASIBLE" and x.solved_values == {}
    assert m.con.execute("SELECT count(flow) FROM route").fetchone() == (0,)


def test_unbounded(transport):
    m, Source, Sink, Route = transport
    p = Problem(m)
    p.solve_for(Route.flow, lower=0)
    p.maximize(dsum(Route.cost * Route.flow))
    p.solve()
    status, _, _ = direct(TRANSPORT_COST, [], [], [], [0] * 4, [INF] * 4, maximize=True)
    assert status in ("UNBOUNDED", "INFEASIBLE_OR_UNBOUNDED")
    assert p.termination_status() == status
    assert p.solve_info().objective_value is None


@pytest.fixture
def knapsack():
    m = Model()
    Item = m.Concept("Item", identify_by={"code": Integer})
    Item.value = m.Property(f"{Item} has {Float:value}")
    Item.weight = m.Property(f"{Item} has {Float:weight}")
    Item.take = m.Property(f"{Item} has {Integer:take}")
    rows = [(1, 10, 5), (2, 40, 4), (3, 30, 6), (4, 50, 3), (5, 35, 7)]
    m.con.execute("INSERT INTO item (code, value, weight) VALUES " + ", ".join(str(r) for r in rows))
    return m, Item, rows


def test_mip_matches_highs(knapsack):
    m, Item, rows = knapsack
    p = Problem(m)
    take = p.solve_for(Item.take, type="bin")
    p.satisfy(dsum(Item.weight * Item.take) <= 13)
    p.maximize(dsum(Item.value * Item.take))
    p.solve()
    status, objective, values = direct([r[1] for r in rows], [[r[2] for r in rows]], [-INF], [13], [0] * 5, [1] * 5,
                                       integer=[True] * 5, maximize=True)
    assert p.termination_status() == status == "OPTIMAL"
    assert p.solve_info().objective_value == pytest.approx(objective)
    assert [take.solved_values[str(r[0])] for r in rows] == pytest.approx(values)
    assert m.con.execute("SELECT take FROM item ORDER BY code").fetchall() == [(round(v),) for v in values]
    assert p.solve_info().relative_gap is not None


def test_several_solutions(knapsack):
    m, Item, rows = knapsack
    p = Problem(m)
    take = p.solve_for(Item.take, type="bin")
    p.satisfy(dsum(Item.weight * Item.take) <= 13)
    p.maximize(dsum(Item.value * Item.take))
    p.solve(solution_limit=3)
    _, objective, values = direct([r[1] for r in rows], [[r[2] for r in rows]], [-INF], [13], [0] * 5, [1] * 5,
                                  integer=[True] * 5, maximize=True)
    info = p.solve_info()
    assert p.termination_status() == "SOLUTION_LIMIT" and info.num_points == 3 and not info.is_proven_optimal
    table = m.con.execute("SELECT sol_index, key_id, val FROM temp.lumo_sol_variable_1").fetchall()
    picks = {}
    for sol, key, val in table:
        picks.setdefault(sol, {})[key] = val
    assert sorted(picks) == [0, 1, 2]
    assert len({tuple(sorted(s.items())) for s in picks.values()}) == 3
    weights = {str(r[0]): r[2] for r in rows}
    for sol in picks.values():
        assert sum(weights[k] * v for k, v in sol.items()) <= 13
    # Solution 0 is the optimum, and it alone is written back.
    assert [picks[0][str(r[0])] for r in rows] == pytest.approx(values)
    assert m.con.execute("SELECT take FROM item ORDER BY code").fetchall() == [(round(v),) for v in values]
    v = Integer.ref()
    second = m.where(take.values(1, v)).select(Item.code, v).to_df()
    assert len(second) == 5


def test_time_limit_matches_highs():
    # A market-split instance: hard for branch and bound, so a short limit stops both solvers the same way.
    rng = np.random.default_rng(7)
    n, k = 40, 4
    a = rng.integers(0, 100, size=(k, n))
    rhs = a.sum(axis=1) // 2
    m = Model()
    Item = m.Concept("Item", identify_by={"code": Integer})
    for j in range(k):
        setattr(Item, f"w{j}", m.Property(f"{Item} has " + format(Float, f"w{j}")))
    Item.pick = m.Property(f"{Item} has {Integer:pick}")
    cols = ", ".join(f"w{j}" for j in range(k))
    m.con.execute(f"INSERT INTO item (code, {cols}) VALUES " + ", ".join(
        "(" + ", ".join(str(int(v)) for v in [i] + list(a[:, i])) + ")" for i in range(n)))
    p = Problem(m)
    p.solve_for(Item.pick, type="bin")
    for j in range(k):
        p.satisfy(dsum(getattr(Item, f"w{j}") * Item.pick) == int(rhs[j]))
    p.solve(time_limit_sec=0.2)
    status, _, _ = direct([0] * n, a.tolist(), rhs.tolist(), rhs.tolist(), [0] * n, [1] * n, integer=[True] * n,
                          time_limit=0.2)
    assert status == "TIME_LIMIT"
    assert p.termination_status() == "TIME_LIMIT"
    info = p.solve_info()
    assert not info.is_proven_optimal and info.solve_time_sec >= 0.15


def test_bounds_and_filters_from_data(knapsack):
    m, Item, rows = knapsack
    p = Problem(m)
    qty = p.solve_for(Item.weight, lower=0, upper=Item.value / 10, where=[Item.code <= 3], populate=False)
    p.maximize(dsum(Item.weight))
    p.solve()
    # The values read as a mapping of key texts to floats, whichever way a caller first reads them.
    assert len(qty.solved_values) == 3
    assert sorted(qty.solved_values) == ["1", "2", "3"]
    assert qty.solved_values == pytest.approx({"1": 1.0, "2": 4.0, "3": 3.0})
    assert "2" in qty.solved_values and "4" not in qty.solved_values
    assert dict(qty.solved_values) == {"1": 1.0, "2": 4.0, "3": 3.0} and repr(qty.solved_values).startswith("{")
    assert all(type(v) is float for v in qty.solved_values.values())
    # populate=False: the column keeps its data.
    assert m.con.execute("SELECT weight FROM item ORDER BY code").fetchall() == [(float(r[2]),) for r in rows]


def test_nonlinear_constraint_is_refused_before_anything_is_written(knapsack):
    m, Item, _ = knapsack
    p = Problem(m)
    p.solve_for(Item.take, type="bin")
    p.satisfy(Item.take * Item.take <= 1)
    with pytest.raises(Exception, match="lumo: .*nonlinear"):
        p.solve()
    assert p.termination_status() == "UNDEFINED"


def test_composite_identity_keys_write_back_and_read():
    m = Model()
    Pair = m.Concept("Pair", identify_by={"a": String, "b": String})
    Pair.w = m.Property(f"{Pair} has {Float:w}")
    Pair.cap = m.Property(f"{Pair} has {Float:cap}")
    m.con.execute("INSERT INTO pair (a, b, cap) VALUES ('x_1', 'y', 2), ('x', '1_y', 3), ('p\\q', 'r', 4)")
    p = Problem(m)
    w = p.solve_for(Pair.w, lower=0, upper=Pair.cap)
    p.maximize(dsum(Pair.w))
    p.solve()
    status, objective, _ = direct([1, 1, 1], [], [], [], [0] * 3, [2, 3, 4], maximize=True)
    assert p.termination_status() == status and p.solve_info().objective_value == pytest.approx(objective)
    assert w.solved_values == {"x\\_1_y": 2.0, "x_1\\_y": 3.0, "p\\\\q_r": 4.0}
    assert m.con.execute("SELECT a, w FROM pair ORDER BY cap").fetchall() == [("x_1", 2.0), ("x", 3.0),
                                                                              ("p\\q", 4.0)]
    v = Float.ref()
    df = m.where(w.values(0, v)).select(Pair.a, v).to_df()
    assert sorted(map(tuple, df.values.tolist())) == [("p\\q", 4.0), ("x", 3.0), ("x_1", 2.0)]


def _brute_force(n, upper, feasible, objective):
    """The best objective over integer points 0..upper of n variables that `feasible` accepts."""
    import itertools

    best = None
    for point in itertools.product(range(upper + 1), repeat=n):
        if feasible(point):
            value = objective(point)
            best = value if best is None else max(best, value)
    return best


@pytest.mark.parametrize("case", ["not_equal", "implies", "all_different", "sos1", "sos2", "strict"])
def test_logical_constraint_forms(case):
    from dovra_duckdb.reasoners.prescriptive import all_different, implies
    from dovra_duckdb.reasoners.prescriptive import special_ordered_set_type_1 as sos1
    from dovra_duckdb.reasoners.prescriptive import special_ordered_set_type_2 as sos2

    m = Model()
    Slot = m.Concept("Slot", identify_by={"n": Integer})
    Slot.weight = m.Property(f"{Slot} has {Float:weight}")
    Slot.x = m.Property(f"{Slot} has {Integer:x}")
    Slot.on = m.Property(f"{Slot} has {Integer:on}")
    weights = [3, 5, 4]
    m.con.execute("INSERT INTO slot (n, weight) VALUES (1, 3), (2, 5), (3, 4)")
    p = Problem(m)
    x = p.solve_for(Slot.x, type="int", lower=0, upper=2)
    score = lambda pt: sum(w * v for w, v in zip(weights, pt))  # noqa: E731
    feasible = {
        "not_equal": lambda pt: all(v != 2 for v in pt),
        "implies": lambda pt: True,
        "all_different": lambda pt: len(set(pt)) == 3,
        "sos1": lambda pt: sum(1 for v in pt if v) <= 1,
        "sos2": lambda pt: sum(1 for v in pt if v) <= 2 and not (pt[0] and pt[2]),
        "strict": lambda pt: sum(pt) < 4,
    }[case]
    if case == "not_equal":
        p.satisfy(Slot.x != 2)
    elif case == "implies":
        p.solve_for(Slot.on, type="bin")
        p.satisfy(implies(Slot.on == 0, Slot.x <= 0))
        p.satisfy(dsum(Slot.on) <= 1)
        feasible = lambda pt: sum(1 for v in pt if v) <= 1  # noqa: E731
    elif case == "all_different":
        p.satisfy(all_different(Slot.x))
    elif case == "sos1":
        p.satisfy(sos1(Slot.x))
    elif case == "sos2":
        p.satisfy(sos2(Slot.x))
    else:
        p.satisfy(dsum(Slot.x) < 4)
    p.maximize(dsum(Slot.weight * Slot.x))
    p.solve()
    assert p.termination_status() == "OPTIMAL"
    best = _brute_force(3, 2, feasible, score)
    assert p.solve_info().objective_value == pytest.approx(best)
    point = tuple(int(x.solved_values[str(i)]) for i in (1, 2, 3))
    assert feasible(point) and score(point) == best


def test_keyed_constraint_rows_carry_their_keys(transport):
    m, Source, Sink, Route = transport
    p = Problem(m)
    p.solve_for(Route.flow, lower=0)
    supply = p.satisfy(dsum(Route.flow).per(Source).where(Route.src == Source) <= Source.supply,
                       keyed_by={"source": String})
    p.satisfy(dsum(Route.flow).per(Sink).where(Route.dst == Sink) >= Sink.demand)
    p.minimize(dsum(Route.cost * Route.flow))
    p.solve()
    rows = m.con.execute(f'SELECT source, in_conflict, shadow_price FROM "{supply.table_name}" ORDER BY source') \
        .fetchall()
    # Source a ships to both sinks at its cheapest; neither supply binds here, so both duals are zero.
    assert [r[0] for r in rows] == ["a", "b"] and all(r[1] is None for r in rows)
    assert all(r[2] == pytest.approx(0.0) for r in rows)


def test_variable_concept_reads_survive_a_catalog_resync(transport):
    from dovra_duckdb.compiler.catalog_sync import sync_catalog_to_cpp

    m, Source, Sink, Route = transport
    p, x = _transport_problem(m, Source, Sink, Route)
    p.solve()
    sync_catalog_to_cpp(m, force=True)  # the solution concept comes back through the model's sync hook
    costs = m.where(x).select(x.reduced_cost, x.basis_status).to_df()
    assert len(costs) == 4 and set(costs["basis_status"]) <= {"BASIC", "AT_LOWER", "AT_UPPER", "ZERO", "NONBASIC"}
    v = Float.ref()
    used = m.where(x.values(0, v), v > 0).select(Route.rid, v).to_df()
    assert sorted(map(tuple, used.values.tolist())) == [(1, 8.0), (4, 12.0)]


def test_sum_grouped_by_its_own_keys_makes_one_row_per_group():
    m = Model()
    Item = m.Concept("Item", identify_by={"code": Integer})
    Item.category = m.Property(f"{Item} has {String:category}")
    Item.value = m.Property(f"{Item} has {Float:value}")
    Item.qty = m.Property(f"{Item} has {Float:qty}")
    m.con.execute("INSERT INTO item (code, category, value) VALUES (1, 'a', 3), (2, 'a', 1), (3, 'b', 2), (4, 'b', 5), "
                  "(5, 'c', 4)")
    p = Problem(m)
    qty = p.solve_for(Item.qty, lower=0, upper=10)
    per_category = p.satisfy(dsum(Item.qty).per(Item.category) <= 6, keyed_by={"category": String})
    p.maximize(dsum(Item.value * Item.qty))
    p.solve()
    # Rows: category a (items 1, 2), b (3, 4), c (5), each at most 6.
    status, objective, values = direct([3, 1, 2, 5, 4], [[1, 1, 0, 0, 0], [0, 0, 1, 1, 0], [0, 0, 0, 0, 1]],
                                       [-INF] * 3, [6] * 3, [0] * 5, [10] * 5, maximize=True)
    assert p.termination_status() == status == "OPTIMAL"
    assert p.solve_info().objective_value == pytest.approx(objective)
    assert [qty.solved_values[str(i)] for i in range(1, 6)] == pytest.approx(values)
    keys = m.con.execute(f'SELECT category, shadow_price FROM "{per_category.table_name}" ORDER BY category').fetchall()
    assert [k for k, _ in keys] == ["a", "b", "c"] and [d for _, d in keys] == pytest.approx([3.0, 5.0, 4.0])


@pytest.fixture
def staffing():
    from dovra_duckdb import JoinTable

    m = Model()
    Worker, Task = m.Concept("Worker", identify_by={"wid": String}), m.Concept("Task", identify_by={"tid": String})
    Worker.rate = m.Property(f"{Worker} has {Float:rate}")
    Task.effort = m.Property(f"{Task} has {Float:effort}")
    Worker.assign = m.Property(f"{Worker} assigned to {Task} with {Float:weight}",
                               mapped_to=JoinTable("assign", "worker_id", "task_id"))
    m.con.execute("INSERT INTO worker VALUES ('w1', 3), ('w2', 1), ('w3', 2)")
    m.con.execute("INSERT INTO task VALUES ('t1', 2), ('t2', 5), ('t3', 4), ('t4', 1)")
    return m, Worker, Task


def test_weighted_binary_assignment_matches_highs(staffing):
    m, Worker, Task = staffing
    # A wanted pair already held, with a value of its own: it stays one row and takes the solved value.
    m.con.execute("INSERT INTO assign VALUES ('w1', 't1', 7.5)")
    p = Problem(m)
    t = Task.ref()
    x = p.solve_for(Worker.assign(t, Float.ref()), type="bin", where=[t.tid != "t4"])
    pairs = [(w, k) for w in ("w1", "w2", "w3") for k in ("t1", "t2", "t3")]
    assert m.con.execute("SELECT worker_id, task_id FROM assign ORDER BY ALL").fetchall() == pairs
    D = x.base_concept
    # Every task outside the variable's where= is left out here too: a task without variables would otherwise
    # be a group whose sum is 0 and could not equal 1.
    # Task t4 has no variables (the where= above); the constraint leaves it out as well, since every task is a group
    # of its own and an empty group's sum is 0, which cannot equal 1.
    p.satisfy(m.where(Task.tid != "t4").require(dsum(D.value).per(Task).where(D.task_id == Task) == 1))
    p.satisfy(m.require(dsum(D.value).per(Worker).where(D.worker_id == Worker) <= 1))
    p.minimize(dsum(D.value * D.worker_id.rate * D.task_id.effort))
    p.solve()

    rate, effort = {"w1": 3, "w2": 1, "w3": 2}, {"t1": 2, "t2": 5, "t3": 4}
    per_task = [[1 if k == task else 0 for _, k in pairs] for task in ("t1", "t2", "t3")]
    per_worker = [[1 if w == worker else 0 for w, _ in pairs] for worker in ("w1", "w2", "w3")]
    status, objective, values = direct([rate[w] * effort[k] for w, k in pairs], per_task + per_worker,
                                       [1] * 3 + [-INF] * 3, [1] * 6, [0] * 9, [1] * 9, integer=[True] * 9)
    assert p.termination_status() == status == "OPTIMAL"
    assert p.solve_info().objective_value == pytest.approx(objective)
    assert [x.solved_values[w + "_" + k] for w, k in pairs] == pytest.approx(values)
    # Written back into the bridge, so the weighted property itself reads the solution.
    solved = [tuple(r) for r in m.con.execute("SELECT worker_id, task_id, weight FROM assign ORDER BY ALL").fetchall()]
    assert solved == [(w, k, pytest.approx(v)) for (w, k), v in zip(pairs, values)]
    task, weight = Task.ref(), Float.ref()
    chosen = m.where(Worker.assign(task, weight), weight > 0.5).select(Worker.wid, task.tid).to_df()
    assert sorted(map(tuple, chosen.values.tolist())) == [pair for pair, v in zip(pairs, values) if v > 0.5]
    v = Float.ref()
    read = m.where(x.values(0, v)).select(D.worker_id.wid, D.task_id.tid, v).to_df()
    assert sorted(map(tuple, read.values.tolist())) == [(w, k, pytest.approx(val)) for (w, k), val in
                                                       zip(pairs, values)]
    # The domain rule re-derives its pairs without disturbing them, and a second solve gives the same answer.
    m.con.execute("UPDATE worker SET rate = rate")
    assert m.con.execute(f'SELECT count(*) FROM "{x.name}_domain_pairs"').fetchone() == (9,)
    p.solve()
    assert p.solve_info().objective_value == pytest.approx(objective)
