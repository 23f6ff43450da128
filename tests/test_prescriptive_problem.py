"""The prescriptive reasoner's objects: naming, declarations, refusals, the problem AST and the solve report."""
import contextlib
import io

import pytest

from dovra_duckdb import Float, Integer, Model, String
from dovra_duckdb import sum as dsum
from dovra_duckdb.expression import Expression, FunctionCallExpression, NegatedExpression
from dovra_duckdb.model_helpers import RequirementWrapper
from dovra_duckdb.query import Query
from dovra_duckdb.reasoners import prescriptive
from dovra_duckdb.reasoners.prescriptive import (
    Problem, ProblemSolveInfo, all_different, implies, special_ordered_set_type_1, special_ordered_set_type_2,
)
from dovra_duckdb.reasoners.prescriptive.prescriptive_compiler import (
    _resolve_populate_target, _validate_constraints, collect_concept_references, serialize_prescriptive_problem,
)


def _model():
    with contextlib.redirect_stdout(io.StringIO()):
        return Model()


@pytest.fixture
def shop():
    m = _model()
    Item = m.Concept("Item", identify_by={"code": Integer})
    Item.cost = m.Property(f"{Item} has {Float:cost}")
    Item.qty = m.Property(f"{Item} has {Integer:qty}")
    Item.share = m.Property(f"{Item} has {Float:share}")
    m.con.execute("INSERT INTO item (code, cost) VALUES (1, 2.0), (2, 3.0), (3, 4.0)")
    return m, Item


def _requirement(m, name, condition, *scope):
    """A registered requirement as the model's registries hold one: (name, condition, violation query)."""
    violation = Query(m, list(scope) + [NegatedExpression(condition)])
    entry = (name, condition, violation)
    m._requirements.append(entry)
    m.constraints[name] = "SELECT 1 WHERE false"
    return RequirementWrapper(m, entry)


def test_package_surface():
    assert prescriptive.__all__ == [
        "Problem", "ProblemVariable", "ProblemConstraint", "ProblemObjective", "ProblemSolveInfo", "implies",
        "all_different", "special_ordered_set_type_1", "special_ordered_set_type_2"]
    from dovra_duckdb.reasoners.prescriptive import prescriptive as module

    assert module.__all__[:2] == ["Problem", "ProblemVariableValuesExpression"]


def test_variable_names_are_model_wide_and_seeded_from_the_database(shop):
    m, Item = shop
    m.con.execute('CREATE TABLE "Variable_3_domain_pairs" (a INT)')
    m.con.execute('CREATE TABLE "variable_7_domain" (a INT)')
    m.con.execute('CREATE TABLE "Variable_12" (a INT)')
    m.con.execute('CREATE TEMP TABLE "lumo_sol_variable_9" (a INT)')
    p1, p2 = Problem(m), Problem(m)
    assert p1.solve_for(Item.cost).name == "Variable_10"
    assert p2.solve_for(Item.cost).name == "Variable_11"
    assert (p1._var_counter, p2._var_counter) == (10, 11)
    m.con.execute('CREATE TABLE "Variable_50_x" (a INT)')  # after the first draw: not consulted again
    assert p1.solve_for(Item.cost).name == "Variable_12"


def test_problem_basics(shop, capsys):
    m, Item = shop
    p = Problem(m)
    assert p.termination_status() == "UNDEFINED"
    with pytest.raises(ValueError, match="No solve results available. Call solve\\(\\) first."):
        p.solve_info()
    p.display()
    assert capsys.readouterr().out == "Problem: 0 variables, 0 constraints\n"
    p.minimize(dsum(Item.cost), name="cost")
    with pytest.raises(ValueError, match=r"already has an objective \(minimize, name='cost'\)"):
        p.maximize(dsum(Item.cost))
    assert (p.num_min_objectives(), p.num_max_objectives(), len(p.objectives)) == (1, 0, 1)
    with pytest.raises(ValueError, match="Solver 'HIGHS' is not supported"):
        p.solve("HIGHS")
    assert not getattr(m, "_writing_solution", False)


@pytest.mark.parametrize("member, expected", [("qty", "int"), ("cost", "cont")])
def test_default_variable_type(shop, member, expected):
    m, Item = shop
    assert Problem._default_var_type(getattr(Item, member)) == expected
    assert Problem._default_var_type(object()) == "cont"


def test_solve_for_shapes_and_refusals(shop):
    m, Item = shop
    p = Problem(m)
    i = Item.ref("i")
    var = p.solve_for(i.qty)
    assert (var.var_type, var.base_concept, var.name) == ("int", Item, "Variable_1")
    assert p.solve_for(Item.qty, type="bin").var_type == "bin"
    with pytest.raises(ValueError, match="Unsupported variable type: INT"):
        p.solve_for(Item.qty, type="INT")
    with pytest.raises(TypeError, match="got Property"):
        p.solve_for(Item.properties["qty"])
    from dovra_duckdb.property import Property

    prop = Property(m, "{Primitive:Integer:day} has {Primitive:Float:demand}")
    with pytest.raises(TypeError) as err:
        p.solve_for(prop)
    lines = str(err.value).split("\n")
    assert lines[0].startswith("solve_for received `demand`, declared as f\"{Integer:day} has {Float:demand}\"")
    assert lines[2] == '    Day = model.Concept("Day", identify_by={"day": Integer})'
    assert lines[-1] == "Variables over a concept-less property are not supported."
    # Refused calls after the name draw still advance the sequence.
    assert p.solve_for(Item.cost).name == "Variable_5"


def test_variable_concept_and_values_node(shop):
    m, Item = shop
    hooks = len(m._extra_catalog_syncs)
    p = Problem(m)
    var = p.solve_for(Item.cost, lower=0)
    assert (var.table_name, var.temp_table_name) == ("variable_1", "lumo_sol_variable_1")
    assert set(var.properties) >= {"item", "reduced_cost", "basis_status"}
    assert len(m._extra_catalog_syncs) == hooks + 1 and var.solved_values == {}
    v = Float.ref()
    node = var.values(0, v)
    assert (node.left, node.op, node.right, node.sol_index) == (var, "lumo_values", v, 0)
    assert var.values(0, v) is not node


def test_constraints_are_numbered_model_wide(shop):
    m, Item = shop
    p1, p2 = Problem(m), Problem(m)
    names = [p1.satisfy(Item.cost <= 3).name for _ in range(2)]
    assert names == ["Constraint_1", "Constraint_2"]
    # A second problem must not take over the first one's concept and table.
    assert p2.satisfy(Item.cost <= 3).name == "Constraint_3"
    assert p2.satisfy(Item.cost <= 3, name=["cap"]).name == "cap"
    c = p1.constraints[0]
    assert c.keyed_by == {} and c.default_filters == [] and not c._synced
    cols = [r[0] for r in m.con.execute("SELECT column_name FROM duckdb_columns() WHERE table_name = 'constraint_1'")
            .fetchall()]
    assert {"in_conflict", "shadow_price"} <= set(cols)
    c.shadow_price = 1.5
    assert c.shadow_price == 1.5


def test_modelling_helpers(shop):
    m, Item = shop
    node = implies(Item.qty == 1, Item.cost <= 2)
    assert isinstance(node, Expression) and node.op == "implies"
    assert not hasattr(all_different(Item.qty), "_over")
    assert all_different(Item, Item.qty)._over == [Item]
    s1, s2 = special_ordered_set_type_1(Item.qty), special_ordered_set_type_2(Item.qty)
    assert isinstance(s1, FunctionCallExpression) and (s1.func_name, s2.func_name) == ("sos1", "sos2")
    assert s1.args is not s2.args


@pytest.mark.parametrize("expr, error, message", [
    (lambda I: I.qty + I.cost, TypeError, "Constraint must be a comparison expression"),
    (lambda I: dsum(I.qty), TypeError, "Constraint must be an expression"),
    (lambda I: implies(I.qty <= 1, I.cost <= 2), ValueError, "antecedent must be a binary comparison"),
    (lambda I: implies(I.qty == 1, implies(I.qty == 1, I.cost <= 2)), ValueError, "consequent must be a comparison"),
    (lambda I: FunctionCallExpression("sos1", [I.qty, I.cost]), ValueError, "requires exactly one variable"),
])
def test_constraint_validation(shop, expr, error, message):
    m, Item = shop
    p = Problem(m)
    p.satisfy(expr(Item))
    with pytest.raises(error, match=message):
        _validate_constraints(p.constraints)


def test_constraint_keyed_by_several_keys_is_refused(shop):
    m, Item = shop
    p = Problem(m)
    p.satisfy(Item.cost <= 3, keyed_by={"a": String, "b": String})
    with pytest.raises(ValueError, match="at most one key"):
        _validate_constraints(p.constraints)


def test_variable_without_instances_is_refused(shop):
    m, Item = shop
    p = Problem(m)
    p.solve_for(Item.cost, where=[Item.code > 100])
    with pytest.raises(ValueError, match="Problem has 0 variable instances for variable on Item"):
        p.solve()


def test_problem_ast(shop):
    m, Item = shop
    p = Problem(m)
    assert serialize_prescriptive_problem(p) == "[18,,,[19,,,][20,,,][21,,,][12,,,]]"
    p.solve_for(Item.cost, lower=0)
    p.solve_for(Item.qty, type="bin", where=[Item.lookup(code=3)])
    p.satisfy(dsum(Item.cost) <= 10, keyed_by={"item": Item})
    p.maximize(dsum(Item.cost))
    text = serialize_prescriptive_problem(p)
    assert text.startswith("[18,,,[19,,,[6,Variable_1,cont,[5,,0][5,,NULL][0,Item,Concept][1,cost,Item]]"
                           "[6,Variable_2,bin,[5,,NULL][5,,NULL][0,Item,Concept][1,qty,Item][11,,,")
    assert "[12,,,[5,,item]]]][21,,,[6,maximize,,[6,sum,,[1,cost,item]]]][12,,," in text
    # The lookup became an equality filter before its reference, and is consumed.
    where = p.variables[1].where
    assert len(where) == 2 and isinstance(where[0], Expression) and where[0].op == "="
    assert serialize_prescriptive_problem(p) == text


def test_alias_collision(shop):
    m, Item = shop
    Other = m.Concept("Other")
    refs = {}
    collect_concept_references(Item.ref("x"), refs)
    collect_concept_references(Item.ref("x"), refs)
    with pytest.raises(ValueError, match='alias "x" is ambiguous in this problem -- it refers to both a "Item" '
                                         'concept and a "Other" concept'):
        collect_concept_references(Other.ref("x"), refs)


def test_populate_targets(shop):
    m, Item = shop
    Pair = m.Concept("Pair", identify_by={"a": String, "b": String})
    Pair.w = m.Property(f"{Pair} has {Float:w}")
    Plain = m.Concept("Plain")
    Plain.w = m.Property(f"{Plain} has {Float:w}")
    p = Problem(m)
    join, column, concepts = _resolve_populate_target(p.solve_for(Item.cost))
    assert join == 'tbl."code" = sol.key_id AND sol.sol_index = 0' and column == "cost" and concepts == [Item]
    join, _, _ = _resolve_populate_target(p.solve_for(Pair.w))
    assert join.startswith("CONCAT_WS('_', replace(replace(CAST(tbl.\"a\" AS VARCHAR), '\\', '\\\\'), '_', '\\_'), ")
    join, _, concepts = _resolve_populate_target(p.solve_for(Plain.w))
    assert join == 'tbl."id" = sol.key_id AND sol.sol_index = 0' and concepts == [Plain]


def test_satisfy_takes_requirements_over(shop):
    m, Item = shop
    p = Problem(m)
    first = _requirement(m, "r1", Item.cost <= 3, Item)
    second = _requirement(m, "r2", Item.cost >= 1, Item)
    c = p.satisfy(first)
    assert c.constraint_expr is first.req_tuple[1] and c.default_filters == [Item]
    assert "r1" not in m.constraints and [r[0] for r in m._requirements] == ["r2"]
    # The model form takes the latest requirement.
    c2 = p.satisfy(m)
    assert c2.constraint_expr is second.req_tuple[1] and m._requirements == [] and "r2" not in m.constraints
    with pytest.raises(ValueError, match="satisfy\\(\\) called with Model/Query but no requirement was registered."):
        p.satisfy(m)
    assert len(p.satisfy([first, first])) == 2 and p.satisfy([]) == []


def test_verify(shop, capsys):
    m, Item = shop
    p = Problem(m)
    ok = _requirement(m, "ok", Item.cost <= 10, Item)
    bad = _requirement(m, "bad", Item.cost <= 2, Item)
    m.constraints["bad"] = "SELECT code FROM item WHERE cost > 2"
    p.verify()
    p.verify(ok)
    with pytest.raises(ValueError, match="Requirement 'bad' violated"):
        p.verify(ok, bad)
    assert capsys.readouterr().out.startswith("VIOLATED REQUIREMENT: bad condition:")


@pytest.mark.parametrize("kwargs, message", [
    ({"solution_limit": -2}, "solution_limit must be >= 1, got -2"),
    ({"time_limit_sec": 0}, "time_limit_sec must be a positive number of seconds, got 0.0"),
])
def test_solve_option_refusals(shop, kwargs, message):
    m, Item = shop
    p = Problem(m)
    p.solve_for(Item.cost, lower=0, upper=1)
    with pytest.raises(ValueError, match=message):
        p.solve(**kwargs)


def test_solve_options_accepted(shop):
    m, Item = shop
    p = Problem(m)
    x = p.solve_for(Item.cost, lower=0, upper=1)
    p.maximize(dsum(Item.cost))
    p.solve("minizinc", solution_limit=0, time_limit_sec="2.5")
    assert p.termination_status() == "OPTIMAL" and x.solved_values == {"1": 1.0, "2": 1.0, "3": 1.0}


def test_solution_tables_never_touch_a_user_table_of_the_same_name(shop):
    m, Item = shop
    m.con.execute("CREATE TABLE variable_1 (note VARCHAR)")
    m.con.execute("INSERT INTO variable_1 VALUES ('mine')")
    p = Problem(m)
    var = p.solve_for(Item.cost, lower=0, upper=1)
    assert var.name == "Variable_1"
    p.solve()
    p.solve()
    assert m.con.execute("SELECT * FROM memory.main.variable_1").fetchall() == [("mine",)]


def test_report():
    info = ProblemSolveInfo()
    assert (info.num_points, info.proven_optimal, info.is_proven_optimal, info.write_back_errors) == (1, True, True, [])
    limit = ProblemSolveInfo(termination_status="SOLUTION_LIMIT")
    assert (limit.num_points, limit.proven_optimal, limit.is_proven_optimal) == (1, True, False)
    assert ProblemSolveInfo(termination_status="ERROR").num_points == 0
    assert ProblemSolveInfo(num_points=0).num_points == 0
    errors = [("t.c", "boom")]
    assert ProblemSolveInfo(write_back_errors=errors).write_back_errors is not errors


def test_report_display(capsys):
    ProblemSolveInfo(termination_status="TIME_LIMIT", objective_value=12.5, relative_gap=0.0123,
                     solve_time_sec=3).display()
    lines = capsys.readouterr().out.splitlines()
    assert lines[0] == "Termination Status: TIME_LIMIT"
    assert lines[1] == "Objective Value: 12.5"
    assert lines[2] == "Optimality Gap: 1.2300% (objective is NOT proven optimal)"
    assert lines[3].startswith("NOT PROVEN OPTIMAL: this is the best solution found before the solve stopped "
                               "(TIME_LIMIT)")
    assert lines[4] == "Solve Time: 3.0000 sec"
    ProblemSolveInfo(termination_status="SOLUTION_LIMIT", objective_value=1, relative_gap=0.05).display()
    out = capsys.readouterr().out
    assert "Optimality Gap: 5.0000%" in out and "NOT PROVEN" not in out.replace("NOT proven", "")


@pytest.fixture
def staffing():
    from dovra_duckdb import JoinTable

    m = _model()
    Worker, Task = m.Concept("Worker", identify_by={"wid": String}), m.Concept("Task", identify_by={"tid": String})
    Worker.assign = m.Property(f"{Worker} assigned to {Task} with {Float:weight}",
                               mapped_to=JoinTable("assign", "worker_id", "task_id"))
    m.con.execute("INSERT INTO worker VALUES ('w1'), ('w2')")
    m.con.execute("INSERT INTO task VALUES ('t1'), ('t2'), ('t3')")
    return m, Worker, Task


def test_weighted_binary_type_is_checked_before_a_name_is_drawn(staffing):
    m, Worker, Task = staffing
    p = Problem(m)
    with pytest.raises(ValueError, match="Unsupported variable type: binary"):
        p.solve_for(Worker.assign(Task.ref(), Float.ref()), type="binary")
    assert getattr(m, "_prescriptive_var_seq", None) is None


def test_weighted_binary_domain_is_the_bridge(staffing):
    m, Worker, Task = staffing
    p = Problem(m)
    t = Task.ref()
    var = p.solve_for(Worker.assign(t, Float.ref()), type="bin", where=[t.tid != "t3"])
    assert m.con.execute("SELECT count(*) FROM assign WHERE weight IS NULL").fetchone() == (4,)
    with pytest.raises(ValueError, match="Variables already defined for"):
        p.solve_for(Worker.assign(Task.ref(), Float.ref()), type="bin")
    p.maximize(dsum(var.base_concept.value))
    p.solve()
    assert p.termination_status() == "OPTIMAL" and len(var.solved_values) == 4
    assert m.con.execute("SELECT sum(weight) FROM assign").fetchone() == (4.0,)


def test_weighted_binary_refuses_to_take_pairs_outside_its_domain(staffing):
    m, Worker, Task = staffing
    m.con.execute("INSERT INTO assign VALUES ('w1', 't3', 2.0)")
    p = Problem(m)
    t = Task.ref()
    with pytest.raises(ValueError, match=r"(?s)would take 1 row\(s\) already in 'assign'.*Nothing has been written"):
        p.solve_for(Worker.assign(t, Float.ref()), type="bin", where=[t.tid != "t3"])
    assert m.con.execute("SELECT * FROM assign").fetchall() == [("w1", "t3", 2.0)]
    # With the cause gone, the same problem takes the property, under a new name.
    m.con.execute("DELETE FROM assign")
    t = Task.ref()
    var = p.solve_for(Worker.assign(t, Float.ref()), type="bin", where=[t.tid != "t3"])
    assert var.name == "Variable_2" and m.con.execute("SELECT count(*) FROM assign").fetchone() == (4,)


def test_weighted_binary_target_lookup_limits_the_pairs(staffing):
    m, Worker, Task = staffing
    p = Problem(m)
    p.solve_for(Worker.assign(Task.lookup(tid="t2"), Float.ref()), type="bin")
    assert m.con.execute("SELECT worker_id, task_id, weight FROM assign ORDER BY ALL").fetchall() == [
        ("w1", "t2", None), ("w2", "t2", None)]


def test_weighted_binary_needs_a_key_on_the_bridge():
    from dovra_duckdb import JoinTable

    m = _model()
    Worker, Task = m.Concept("Worker", identify_by={"wid": String}), m.Concept("Task", identify_by={"tid": String})
    m.con.execute("CREATE TABLE assign (worker_id VARCHAR, task_id VARCHAR, weight DOUBLE)")
    Worker.assign = m.Property(f"{Worker} assigned to {Task} with {Float:weight}",
                               mapped_to=JoinTable("assign", "worker_id", "task_id"))
    m.con.execute("INSERT INTO worker VALUES ('w1')")
    m.con.execute("INSERT INTO task VALUES ('t1')")
    with pytest.raises(ValueError, match=r"could not add its domain rows to bridge table 'assign'") as raised:
        Problem(m).solve_for(Worker.assign(Task.ref(), Float.ref()), type="bin")
    assert raised.value.__cause__ is not None
    assert m.con.execute("SELECT count(*) FROM assign").fetchone() == (0,)
